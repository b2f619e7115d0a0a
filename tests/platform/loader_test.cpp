// Opening a system library while the program runs, and what is said when it or one of its functions is missing.
#include "platform/loader/shared_library.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

using platform::loader::SharedLibrary;

TEST(SharedLibrary, BindsTheFunctionsOfALibraryThatIsThere) {
  auto library = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(library.has_value()) << library.error();
  decltype(&std::strlen) length = nullptr;
  library->bind("strlen", length);
  ASSERT_TRUE(library->complete().has_value());
  EXPECT_EQ(length("four"), 4u);
}

TEST(SharedLibrary, AMissingLibraryOrFunctionIsNamed) {
  const auto absent = SharedLibrary::open("libtallowick-absent.so.1");
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(absent.error().find("libtallowick-absent.so.1"), std::string::npos) << absent.error();

  auto library = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(library.has_value()) << library.error();
  decltype(&std::strlen) first = nullptr;
  decltype(&std::strlen) found = nullptr;
  decltype(&std::strlen) second = nullptr;
  library->bind("tallowick_absent_first", first);
  library->bind("strlen", found);
  library->bind("tallowick_absent_second", second);
  EXPECT_EQ(first, nullptr);
  EXPECT_NE(found, nullptr);
  // The first one missing is the one reported.
  const auto bound = library->complete();
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), "libc.so.6 has no tallowick_absent_first");
}

}  // namespace
