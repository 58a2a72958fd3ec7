/*
 * Checks the encoders and decoders of the update query and response against each other and against
 * bytes altered by hand. Both round trips first decode every shorter prefix of the message, so a
 * decoder must answer kNeedMore until the last byte is there and kDone only then. The refusal
 * tests start from a message that is right except for one detail and expect kMalformed.
 */
#include "update/update_protocol.h"

#include <gtest/gtest.h>

using namespace UpdateProtocol;

namespace {

// A function that returns a value cannot use ASSERT_TRUE, so a failed encode is recorded as a test
// failure and the bytes are returned anyway.
std::vector<uint8_t> Response(const std::string& echo, const ProductInfo& info) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(EncodeResponse(echo, info, out));
  return out;
}

ProductInfo ThreeUrls() {
  ProductInfo info;
  info.version = 42;
  info.package_size = 1234;
  info.further = 7;
  info.base_urls = {{"http://a/", false}, {"http://b/", true}, {"http://c/", false}};
  return info;
}

TEST(UpdateQuery, LayoutAndRoundTrip) {
  std::vector<uint8_t> q;
  ASSERT_TRUE(EncodeQuery("frhlw", q));
  // Three little-endian 16-bit fields lead: total length, type 6 and text length. The total counts
  // the whole message: 6 header bytes + 5 letters + 1 closing zero = 12.
  EXPECT_EQ(q, (std::vector<uint8_t>{12, 0, 6, 0, 5, 0, 'f', 'r', 'h', 'l', 'w', 0}));
  std::string text;
  size_t consumed = 0;
  for (size_t n = 0; n < q.size(); ++n) {
    EXPECT_EQ(DecodeQuery(q.data(), n, text, consumed), Decode::kNeedMore) << n;
  }
  ASSERT_EQ(DecodeQuery(q.data(), q.size(), text, consumed), Decode::kDone);
  EXPECT_EQ(text, "frhlw");
  EXPECT_EQ(consumed, q.size());
  EXPECT_FALSE(EncodeQuery(std::string(kMaxQueryText + 1, 'x'), q));
  EXPECT_TRUE(EncodeQuery(std::string(kMaxQueryText, 'x'), q));
}

TEST(UpdateQuery, MalformedQueriesAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"type 5", {12, 0, 5, 0, 5, 0, 'f', 'r', 'h', 'l', 'w', 0}},
      {"total does not match text", {13, 0, 6, 0, 5, 0, 'f', 'r', 'h', 'l', 'w', 0, 0}},
      {"no terminator", {12, 0, 6, 0, 5, 0, 'f', 'r', 'h', 'l', 'w', 'x'}},
      {"zero inside text", {12, 0, 6, 0, 5, 0, 'f', 0, 'h', 'l', 'w', 0}},
  };
  for (const Case& c : cases) {
    std::string text;
    size_t consumed;
    EXPECT_EQ(DecodeQuery(c.bytes.data(), c.bytes.size(), text, consumed), Decode::kMalformed) << c.what;
  }
}

TEST(UpdateResponse, NothingIsDecidedBeforeHeaderThenWholeLength) {
  std::vector<uint8_t> r = Response("frhlw", ThreeUrls());
  ProductInfo out;
  for (size_t n = 0; n < r.size(); ++n) {
    ASSERT_EQ(DecodeResponse(r.data(), n, "frhlw", out), Decode::kNeedMore) << n;
  }
  ASSERT_EQ(DecodeResponse(r.data(), r.size(), "frhlw", out), Decode::kDone);
  EXPECT_EQ(out.version, 42u);
  EXPECT_EQ(out.package_size, 1234u);
  EXPECT_EQ(out.further, 7u);
  ASSERT_EQ(out.base_urls.size(), 3u);
  EXPECT_EQ(out.base_urls[1].url, "http://b/");
  EXPECT_TRUE(out.base_urls[1].preferred);
  EXPECT_FALSE(out.base_urls[2].preferred);
}

TEST(UpdateResponse, BadHeadersEchoesAndBoundsFailTheAnswer) {
  std::vector<uint8_t> good = Response("frhlw", ThreeUrls());
  auto with = [&](size_t offset, uint8_t value) {
    std::vector<uint8_t> r = good;
    r[offset] = value;
    return r;
  };
  ProductInfo no_urls = ThreeUrls();
  no_urls.base_urls.clear();
  // EncodeResponse accepts an empty URL list; it is DecodeResponse that refuses the resulting
  // count of 0.
  std::vector<uint8_t> zero_count = Response("frhlw", no_urls);
  std::vector<uint8_t> short_total = good;
  short_total[0] = static_cast<uint8_t>(good.size() - 3);  // last URL reaches past the end

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // The product the caller asked for. With "frhl" the echo "frhlw" begins with the query, so a
    // comparison limited to the query's length would wrongly accept it.
    std::string query;
  } cases[] = {
      {"type 5", with(2, 5), "frhlw"},
      {"status 0", with(16, 0), "frhlw"},
      {"count 0", zero_count, "frhlw"},
      {"total 20",
       [&] {
         auto r = good;
         r[0] = 20;
         r[1] = 0;
         return r;
       }(),
       "frhlw"},
      {"echo of another product", good, "other"},
      {"echo longer than query", good, "frhl"},
      {"URL past the total length", short_total, "frhlw"},
      {"count larger than the URLs sent", with(17, 4), "frhlw"},
  };
  for (const Case& c : cases) {
    ProductInfo out;
    EXPECT_EQ(DecodeResponse(c.bytes.data(), c.bytes.size(), c.query, out), Decode::kMalformed) << c.what;
  }
}

TEST(UpdateResponse, TooLargeAnswerIsNotEncoded) {
  ProductInfo info;
  // The total length is a 16-bit field and ends at 65535, so one URL of 70000 bytes can never fit.
  info.base_urls = {{std::string(70000, 'u'), false}};
  std::vector<uint8_t> out;
  EXPECT_FALSE(EncodeResponse("p", info, out));
}

}  // namespace
