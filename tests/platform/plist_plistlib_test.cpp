// Property lists exchanged with Python's plistlib, an independent reader and writer: documents it writes must read
// back as the values it was given, and documents we write must read back equal in it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "platform/plist/date.h"
#include "platform/plist/reader.h"
#include "platform/plist/xml_writer.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using platform::plist::Array;
using platform::plist::Data;
using platform::plist::Dictionary;
using platform::plist::Value;

// One fixed path serves both the check in the fixture's SetUp and each run of a script, so the
// interpreter found to exist is the one that gets started.
constexpr const char* kPython = "/usr/bin/python3";

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the template must be a mutable string. Once the
    // call succeeds, pattern holds the real directory name, which is why path_ is set only
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "plist-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports file system errors here instead of throwing. An exception
    // leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads through the stream buffer, so whitespace bytes are kept as they are. A file that cannot be
// opened gives an empty vector rather than an error, so a missing output shows up later as a
// failed read or comparison.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is closed when the function returns, so a Python process started afterwards sees the
// complete file. Length comes from the view, not from a terminator.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a Python script with the directory as its argument; fails the test with the script's output on error.
void run_python(const TempDir& dir, std::string_view script) {
  write_file(dir.path() / "script.py", script);
  const auto result = testsupport::run({kPython, (dir.path() / "script.py").string(), dir.path().string()});
  // ASSERT_EQ needs a function returning void, and it leaves only this helper: the calling test is
  // marked as failed but carries on with its next statement.
  ASSERT_EQ(result.status, 0) << result.output;
}

// Dereferences the parse result unchecked, so pass only literals known to parse.
platform::plist::Date date(std::string_view text) { return *platform::plist::parse_date(text); }

// The values both sides build: the Python literal and the value we expect from it.
struct Case {
  // Used as a single-quoted Python key, as a file stem and as a trace label, so it must be unique
  // and contain no quotes, backslashes or path separators.
  const char* name;
  const char* python;
  Value value;
};

// Builds the cases afresh on each call, so a test may alter its own copy. The scalars must stay
// first, because ReadsWhatWeWriteEqual removes an entry through cases[0].
std::vector<Case> shared_cases() {
  Data all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<std::uint8_t>(i));
  // 300 distinct integers push the binary form past 255 objects, so its object references need two
  // bytes instead of one.
  Array counting;
  for (int i = 0; i < 300; ++i) counting.push_back(i);
  // String lengths run from 0 to 39, crossing the point where a binary length stops fitting in the
  // marker byte: 14 still fits, 15 needs a separate count.
  Dictionary wide;
  for (int i = 0; i < 40; ++i) wide.insert("key" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'x'));
  // Dates count seconds from 2001-01-01, so 1970-01-01 is 11323 days earlier: 11323 * 86400 =
  // 978307200, negated. The value 2**63 is one above the signed maximum and so is given as
  // unsigned. The same 256 bytes appear at three nesting depths because plistlib wraps base64 into
  // shorter lines as the indentation grows, and ReadsWhatWeWriteEqual compares that layout byte
  // for byte.
  return {
      {"scalars",
       R"({"true": True, "false": False, "zero": 0, "small": 42, "byte": 255, "short": 65535, "word": 65536,
           "big": 2**32, "negative": -1, "min": -2**63, "max_signed": 2**63 - 1, "above_signed": 2**63,
           "max_unsigned": 2**64 - 1, "real": 0.25, "tiny": 5e-324, "huge": -1.5e300, "whole": 3.0})",
       Dictionary{{"true", true},
                  {"false", false},
                  {"zero", 0},
                  {"small", 42},
                  {"byte", 255},
                  {"short", 65535},
                  {"word", 65536},
                  {"big", std::int64_t{1} << 32},
                  {"negative", -1},
                  {"min", std::numeric_limits<std::int64_t>::min()},
                  {"max_signed", std::numeric_limits<std::int64_t>::max()},
                  {"above_signed", std::uint64_t{1} << 63},
                  {"max_unsigned", std::numeric_limits<std::uint64_t>::max()},
                  {"real", 0.25},
                  {"tiny", 5e-324},
                  {"huge", -1.5e300},
                  {"whole", 3.0}}},
      {"strings",
       R"({"plain": "hello", "markup": "a < b && c > d", "empty": "", "accents": "h\u00e9llo \u2713",
           "astral": "\U0001F600 smile", "lines": "one\ntwo\tthree", "long": "y" * 1000, "quote": "say \"hi\""})",
       Dictionary{{"plain", "hello"},
                  {"markup", "a < b && c > d"},
                  {"empty", ""},
                  {"accents", "h\u00e9llo \u2713"},
                  {"astral", "\U0001F600 smile"},
                  {"lines", "one\ntwo\tthree"},
                  {"long", std::string(1000, 'y')},
                  {"quote", "say \"hi\""}}},
      {"data",
       R"({"all": bytes(range(256)), "empty": b"", "one": b"\x00", "two": b"ab", "pem": b"-----BEGIN X-----\n",
           "deeper": [[{"at4": bytes(range(256))}]], "deepest": [[[[[[[[bytes(range(256))]]]]]]]]})",
       Dictionary{
           {"all", all_bytes},
           {"empty", Data{}},
           {"one", Data{0}},
           {"two", Data{'a', 'b'}},
           {"pem", Data{'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N', ' ', 'X', '-', '-', '-', '-', '-', '\n'}},
           {"deeper", Array{Array{Dictionary{{"at4", all_bytes}}}}},
           {"deepest", Array{Array{Array{Array{Array{Array{Array{Array{all_bytes}}}}}}}}}}},
      {"dates",
       R"({"recent": datetime.datetime(2024, 5, 1, 12, 0, 0), "epoch": datetime.datetime(2001, 1, 1),
           "unix": datetime.datetime(1970, 1, 1), "leap": datetime.datetime(2000, 2, 29, 23, 59, 59)})",
       Dictionary{{"recent", date("2024-05-01T12:00:00Z")},
                  {"epoch", platform::plist::Date{0}},
                  {"unix", platform::plist::Date{-978307200}},
                  {"leap", date("2000-02-29T23:59:59Z")}}},
      {"containers",
       R"({"empty_array": [], "empty_dict": {}, "nested": [1, "two", [3, [4, {}]], {"a": {"b": {"c": []}}}],
           "counting": list(range(300)), "wide": {"key%d" % i: "x" * i for i in range(40)},
           "order": {"zebra": 1, "apple": 2, "mango": 3}})",
       Dictionary{{"empty_array", Array{}},
                  {"empty_dict", Dictionary{}},
                  {"nested", Array{1, "two", Array{3, Array{4, Dictionary{}}},
                                   Dictionary{{"a", Dictionary{{"b", Dictionary{{"c", Array{}}}}}}}}},
                  {"counting", counting},
                  {"wide", wide},
                  {"order", Dictionary{{"zebra", 1}, {"apple", 2}, {"mango", 3}}}}},
      {"top_array", R"([True, -7, "x"])", Array{true, -7, "x"}},
      {"top_string", R"("just text")", Value("just text")},
  };
}

// Defines out and cases for the code in extra, which runs after them. A case becomes one entry,
// for example 'top_string': "just text", and Python accepts the comma after the last one. The
// datetime import is needed by the dates case even where extra does not use it.
std::string generator_script(const std::vector<Case>& cases, std::string_view extra) {
  std::string script = "import datetime, os, plistlib, sys\nout = sys.argv[1]\ncases = {\n";
  for (const Case& c : cases) script += "  '" + std::string(c.name) + "': " + c.python + ",\n";
  script += "}\n";
  script += extra;
  return script;
}

// GoogleTest constructs a new fixture object for each test, so each gets its own directory and
// file names can repeat between tests without clashing.
class Plistlib : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip issued in SetUp also keeps the test body from running, so no test tries to start a
    // missing interpreter.
    if (!fs::exists(kPython)) GTEST_SKIP() << kPython << " is missing; plistlib checks skipped";
  }
  TempDir dir_;
};

TEST_F(Plistlib, ReadsWhatPlistlibWritesInBothForms) {
  const auto cases = shared_cases();
  // plistlib sorts dictionary keys unless sort_keys is False. Without that, the "order" case would
  // be written as apple, mango, zebra instead of in its given order.
  run_python(dir_, generator_script(cases, R"(
for name, value in cases.items():
    with open(os.path.join(out, name + ".xml"), "wb") as f:
        f.write(plistlib.dumps(value, fmt=plistlib.FMT_XML, sort_keys=False))
    with open(os.path.join(out, name + ".bin"), "wb") as f:
        f.write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False))
)"));
  for (const Case& c : cases) {
    for (const char* suffix : {".xml", ".bin"}) {
      SCOPED_TRACE(std::string(c.name) + suffix);
      const auto bytes = read_file(dir_.path() / (std::string(c.name) + suffix));
      auto value = platform::plist::read(bytes);
      // The check must come before the dereference below, as a failed read holds an error and no
      // value. It also ends the test, whereas a mere mismatch lets the remaining cases run.
      ASSERT_TRUE(value) << value.error().message;
      EXPECT_EQ(*value, c.value);
    }
  }
}

TEST_F(Plistlib, ReadsBinaryOnlyKinds) {
  // The four UIDs take one, one, four and eight bytes in the binary form. plistlib stores equal
  // strings and equal byte strings once, so both "same" entries refer to one object, and the
  // reader must still yield two separate elements.
  run_python(dir_, R"(
import os, plistlib, sys
value = {"uids": [plistlib.UID(0), plistlib.UID(255), plistlib.UID(65536), plistlib.UID(2**64 - 1)],
         "utf16_long": "\u00e9" * 40, "shared": ["same", "same", b"blob", b"blob"]}
with open(os.path.join(sys.argv[1], "binary.bin"), "wb") as f:
    f.write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False))
)");
  auto value = platform::plist::read(read_file(dir_.path() / "binary.bin"));
  ASSERT_TRUE(value) << value.error().message;
  std::string accents;
  // The accented letter takes more than one byte in UTF-8, so the literal is appended 40 times
  // rather than filled in as a single char. In the file the same text is 40 UTF-16 units.
  for (int i = 0; i < 40; ++i) accents += "\u00e9";
  const Value expected =
      Dictionary{{"uids", Array{platform::plist::Uid{0}, platform::plist::Uid{255}, platform::plist::Uid{65536},
                                platform::plist::Uid{~std::uint64_t{0}}}},
                 {"utf16_long", accents},
                 {"shared", Array{"same", "same", Data{'b', 'l', 'o', 'b'}, Data{'b', 'l', 'o', 'b'}}}};
  EXPECT_EQ(*value, expected);
}

// Our XML, read by plistlib and written again as binary and as XML: the binary form must read back as the value we
// started from, and plistlib's own XML must match ours byte for byte, which pins down the conventional layout.
TEST_F(Plistlib, ReadsWhatWeWriteEqual) {
  auto cases = shared_cases();
  // Whole reals print as "3.0" in plistlib and "3" here: both read back the same, but the bytes differ.
  cases[0].value.as_dict()->erase("whole");
  for (const Case& c : cases) {
    auto xml = platform::plist::write_xml(c.value);
    ASSERT_TRUE(xml) << xml.error().message;
    // The suffix is what the script's glob looks for and strips to get the stem. The ".again"
    // files it writes do not match that pattern, so they are never taken as input.
    write_file(dir_.path() / (std::string(c.name) + ".ours.xml"), *xml);
  }
  run_python(dir_, R"(
import glob, os, plistlib, sys
for path in glob.glob(os.path.join(sys.argv[1], "*.ours.xml")):
    with open(path, "rb") as f:
        value = plistlib.load(f)
    stem = path[:-len(".ours.xml")]
    with open(stem + ".again.bin", "wb") as f:
        f.write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False))
    with open(stem + ".again.xml", "wb") as f:
        f.write(plistlib.dumps(value, fmt=plistlib.FMT_XML, sort_keys=False))
)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = (dir_.path() / c.name).string();
    auto again = platform::plist::read(read_file(stem + ".again.bin"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, c.value);
    // Converted to strings so that a mismatch is printed as readable XML instead of a list of byte
    // values.
    const auto theirs = read_file(stem + ".again.xml"), ours = read_file(stem + ".ours.xml");
    EXPECT_EQ(std::string(theirs.begin(), theirs.end()), std::string(ours.begin(), ours.end()));
  }
}

// Random documents of every XML-capable kind: plistlib's XML and binary forms must read as one value here, and our
// XML of that value must read back in plistlib equal to what it started from.
TEST_F(Plistlib, RandomDocumentsAgreeBothWays) {
  // The script runs twice, and the fixed seed makes cases() produce the same 300 documents both
  // times, so the second run can compare without having stored them. Containers stop at depth 5,
  // where only kinds 0 to 7 are drawn. A NaN is replaced by 0.5 because it never equals itself.
  // The date offsets span year 1 to the last second of 9999, all that datetime can hold.
  // Dictionary equality ignores order, hence the separate comparison of the top-level keys.
  constexpr const char* kGenerator = R"(
import datetime, os, plistlib, random, struct, sys

def text(rng):
    # Any character XML can carry, except the carriage return that plistlib's own writer turns into a line feed.
    pool = [chr(c) for c in range(0x20, 0x80)] + ["\t", "\n", "\u00e9", "\u2713", "\U0001F600", "\ufffd", "<", "&", ">"]
    return "".join(rng.choice(pool) for _ in range(rng.randrange(12)))

def value(rng, depth):
    kind = rng.randrange(10 if depth < 5 else 8)
    if kind == 0: return rng.random() < 0.5
    if kind == 1:
        # Every width the binary form distinguishes, with its edges.
        bits = rng.choice([8, 16, 32, 63, 64])
        return rng.choice([2**bits - 1, -2**min(bits, 63), rng.randrange(0, 2**bits), -rng.randrange(0, 2**min(bits, 63))])
    if kind == 2:
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        return x if x == x else 0.5
    if kind == 3: return text(rng)
    if kind == 4: return rng.randbytes(rng.randrange(120))
    if kind == 5: return datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=rng.randrange(-63113904000, 252423993600))
    if kind in (6, 7): return text(rng)
    if kind == 8: return [value(rng, depth + 1) for _ in range(rng.randrange(6))]
    return {text(rng): value(rng, depth + 1) for _ in range(rng.randrange(6))}

def cases():
    rng = random.Random(424242)
    return [value(rng, 0) for _ in range(300)]

out = sys.argv[1]
if sys.argv[2] == "write":
    for i, v in enumerate(cases()):
        with open(os.path.join(out, "r%d.xml" % i), "wb") as f:
            f.write(plistlib.dumps(v, fmt=plistlib.FMT_XML, sort_keys=False))
        with open(os.path.join(out, "r%d.bin" % i), "wb") as f:
            f.write(plistlib.dumps(v, fmt=plistlib.FMT_BINARY, sort_keys=False))
else:
    bad = 0
    for i, v in enumerate(cases()):
        with open(os.path.join(out, "r%d.ours.xml" % i), "rb") as f:
            back = plistlib.load(f)
        same = back == v and (not isinstance(v, dict) or list(back) == list(v))
        if not same:
            bad += 1
            print("case", i, "differs:", repr(v)[:200], "!=", repr(back)[:200])
    sys.exit(1 if bad else 0)
)";
  write_file(dir_.path() / "random_documents.py", kGenerator);
  const std::string script = (dir_.path() / "random_documents.py").string();
  // Calls the runner directly because the script needs a second argument to choose its mode, which
  // run_python does not pass.
  auto generated = testsupport::run({kPython, script, dir_.path().string(), "write"});
  ASSERT_EQ(generated.status, 0) << generated.output;
  // The count must match the 300 in the script's cases(), and the stems must match its "r%d"
  // names.
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string stem = (dir_.path() / ("r" + std::to_string(i))).string();
    auto from_xml = platform::plist::read(read_file(stem + ".xml"));
    auto from_binary = platform::plist::read(read_file(stem + ".bin"));
    ASSERT_TRUE(from_xml) << from_xml.error().message;
    ASSERT_TRUE(from_binary) << from_binary.error().message;
    EXPECT_EQ(*from_xml, *from_binary);
    // One output is enough for both forms, since the line above has compared them.
    auto ours = platform::plist::write_xml(*from_binary);
    ASSERT_TRUE(ours) << ours.error().message;
    write_file(stem + ".ours.xml", *ours);
  }
  // The check prints each differing document and exits with 1 only at the end, so a failure here
  // lists them all.
  auto checked = testsupport::run({kPython, script, dir_.path().string(), "check"});
  EXPECT_EQ(checked.status, 0) << checked.output;
}

TEST_F(Plistlib, ReadsOurCarriageReturnsAndRealsExactly) {
  // An XML parser turns a literal carriage return into a line feed, so the text would come back as
  // "line\nbreak\nhere" unless the writer escapes it. A third has no exact decimal form and must
  // be printed with enough digits to give the same double again.
  const Value value = Dictionary{{"text", "line\r\nbreak\rhere"}, {"whole", 3.0}, {"third", 1.0 / 3}, {"big", 1e300}};
  auto xml = platform::plist::write_xml(value);
  ASSERT_TRUE(xml);
  write_file(dir_.path() / "ours.xml", *xml);
  // A failing Python assert exits with a nonzero status and prints the value it read, which
  // run_python then reports.
  run_python(dir_, R"(
import os, plistlib, sys
with open(os.path.join(sys.argv[1], "ours.xml"), "rb") as f:
    value = plistlib.load(f)
assert value == {"text": "line\r\nbreak\rhere", "whole": 3.0, "third": 1 / 3, "big": 1e300}, value
)");
}

}  // namespace
