// Writes, for each `target=longest` argument, one seed of at most `longest` bytes and near it into
// DIR/<target>/seed/, made by the library's own encoders: a list of small records in the target's format, so that the
// decoders meet the largest inputs their formats allow from the first run on. Mutation alone grows inputs too
// slowly to get there in a short run, and seeds this large are not worth keeping in the tree. DIR/<target>/found/ is
// left empty for the run to keep what it finds: inputs grown from such a seed are as large, and kept from one run to
// the next they would fill the build folder and the memory of the runs that load them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/plist/value.h"
#include "platform/plist/xml_writer.h"
#include "quorlet/connection.h"
#include "quorlet/remote_pairing/opack.h"
#include "quorlet/services/afc/packet.h"
#include "quorlet/xpc/format.h"
#include "quorlet/xpc/xpc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace plist = platform::plist;

plist::Value records(std::size_t count, const char* key) {
  plist::Array items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    plist::Dictionary record;
    record.insert("Name", "item-" + std::to_string(i));
    record.insert("Size", static_cast<std::int64_t>(i));
    record.insert("Data", plist::Data(16, static_cast<std::uint8_t>(i)));
    record.insert("Enabled", i % 2 == 0);
    items.push_back(std::move(record));
  }
  plist::Dictionary root;
  root.insert(key, std::move(items));
  return root;
}

Bytes xml_of(const plist::Value& value) {
  const std::string text = plist::write_xml(value).value();
  return Bytes(text.begin(), text.end());
}

Bytes xpc_of(const plist::Value& value) { return quorlet::xpc::XPCObject::from_plist(value).value().encode(); }

// The first byte is the size of the pieces the message arrives in.
Bytes xpc_message_of(const plist::Value& value) {
  quorlet::xpc::XPCMessage message;
  message.flags = 0x101;
  message.message = quorlet::xpc::XPCObject::from_plist(value).value();
  Bytes out{63};
  const Bytes encoded = quorlet::xpc::XPCMessage::encode(std::move(message), 1);
  out.insert(out.end(), encoded.begin(), encoded.end());
  return out;
}

// The records in the format; the largest count whose encoding fits `longest` is searched from a sample's size.
Bytes fill(std::size_t longest, const char* key, const std::function<Bytes(const plist::Value&)>& encode) {
  constexpr std::size_t kSample = 1000;
  const double per_record = static_cast<double>(encode(records(kSample, key)).size()) / kSample;
  auto count = static_cast<std::size_t>(static_cast<double>(longest) * 0.98 / per_record);
  for (;;) {
    Bytes bytes = encode(records(count, key));
    if (bytes.size() <= longest) return bytes;
    count -= count / 50 + 1;
  }
}

const std::map<std::string, std::function<Bytes(std::size_t)>, std::less<>>& makers() {
  static const std::map<std::string, std::function<Bytes(std::size_t)>, std::less<>> table{
      {"plist_xml_fuzz", [](std::size_t longest) { return fill(longest, "Items", xml_of); }},
      {"tss_fuzz", [](std::size_t longest) { return fill(longest, "BuildIdentities", xml_of); }},
      {"xpc_object_fuzz", [](std::size_t longest) { return fill(longest, "Items", xpc_of); }},
      // The device's answer to the RSD handshake: the sizes of its DATA frames and of the reads, then the message body.
      {"rsd_answer_fuzz",
       [](std::size_t longest) {
         return fill(std::min<std::size_t>(longest, quorlet::xpc::kMaxXpcBodySize), "Services",
                     [](const plist::Value& v) {
                       Bytes out{255, 255};
                       const Bytes body = xpc_of(v);
                       out.insert(out.end(), body.begin(), body.end());
                       return out;
                     });
       }},
      {"xpc_message_fuzz",
       [](std::size_t longest) {
         return fill(std::min<std::size_t>(longest, quorlet::xpc::kMaxXpcBodySize), "Items", xpc_message_of);
       }},
      {"opack_fuzz",
       [](std::size_t longest) {
         return fill(longest, "Items", [](const plist::Value& v) { return quorlet::remote_pairing::opack_encode(v); });
       }},
      {"lockdown_frame_fuzz",
       [](std::size_t longest) {
         return fill(longest, "Items",
                     [](const plist::Value& v) { return quorlet::encode_service_message(v).value(); });
       }},
      // One file-data reply of the largest payload the header allows in the input.
      {"afc_reply_fuzz",
       [](std::size_t longest) {
         using namespace quorlet::services::afc;
         const std::size_t payload = std::min<std::size_t>(longest - kAfcHeaderSize, kMaxAfcPayload);
         return afc_packet_to_bytes(make_afc_packet(0, AfcOpcode::Data, {}, Bytes(payload, 0x5a)));
       }},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR target=longest...\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto equals = argument.find('=');
    const auto maker = makers().find(argument.substr(0, equals));
    if (equals == std::string::npos || maker == makers().end()) {
      std::fprintf(stderr, "no seed is made for %s\n", argv[i]);
      return 2;
    }
    const Bytes seed = maker->second(std::stoul(argument.substr(equals + 1)));
    const std::filesystem::path folder = dir / maker->first;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "found");
    std::filesystem::create_directories(folder / "seed");
    std::ofstream out(folder / "seed" / "near_longest", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write the seed of %s\n", maker->first.c_str());
      return 1;
    }
  }
  return 0;
}
