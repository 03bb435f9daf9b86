// Loading libcurl's table: the real library, a missing one, and one that lacks the functions.
#include "internal/http/http_curl.h"

#include <gtest/gtest.h>

namespace velm::http_curl {
namespace {

TEST(HttpCurlTest, TheSystemLibraryIsLoadedOnce) {
  auto loaded = LoadCurl(kLibcurl);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_STREQ(loaded->url_strerror(CURLUE_BAD_HOSTNAME), "Bad hostname");
  auto shared = Curl();
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(*Curl(), *shared);  // loaded once
  EXPECT_STREQ((*shared)->easy_strerror(CURLE_OPERATION_TIMEDOUT), "Timeout was reached");
}

TEST(HttpCurlTest, AMissingOrForeignLibraryIsAClearError) {
  auto missing = LoadCurl("libvelm-missing.so.4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "load libvelm-missing.so.4: libvelm-missing.so.4: cannot open shared object file: "
            "No such file or directory");

  // A library that exists but is not libcurl: the first function it lacks is named.
  auto foreign = LoadCurl("libz.so.1");
  ASSERT_FALSE(foreign);
  const std::string& text = foreign.error().message();
  EXPECT_TRUE(text.starts_with("load libz.so.1: ")) << text;
  EXPECT_TRUE(text.ends_with("undefined symbol: curl_global_init")) << text;
}

}  // namespace
}  // namespace velm::http_curl
