#include "net/api_response.h"

#include <gtest/gtest.h>

#include "errors/errors.h"

namespace vu::net {
namespace {

using text::Json;

TEST(ReadResponse, ClassifiesAndRequiresAnObject) {
  HttpResponse ok{200, {}, R"({"items": []})"};
  EXPECT_EQ(read_response(ok, 0), (Json{{"items", Json::array()}}));
  HttpResponse list{200, {}, "[1, 2]"};
  EXPECT_THROW(read_response(list, 0), errors::TemporaryFailure);
  HttpResponse not_json{200, {}, "<html>"};
  EXPECT_THROW(read_response(not_json, 0), errors::TemporaryFailure);
  HttpResponse missing{404, {}, R"({"error": {"errors": [{"reason": "videoNotFound"}]}})"};
  EXPECT_THROW(read_response(missing, 0), errors::InvalidInput);
  // A number out of range is as unusable as any other broken body, in a
  // success and in a failure.
  HttpResponse huge{200, {}, R"({"id": 1e400})"};
  EXPECT_THROW(read_response(huge, 0), errors::TemporaryFailure);
  HttpResponse huge_failure{503, {}, R"({"error": {"code": 1e400}})"};
  EXPECT_THROW(read_response(huge_failure, 0), errors::TemporaryFailure);
  HttpResponse limited{429, {{"retry-after", "17"}}, "busy"};
  try {
    read_response(limited, 0);
    FAIL();
  } catch (const errors::TemporaryFailure& e) {
    EXPECT_EQ(e.retry_after(), 17);
  }
}

}  // namespace
}  // namespace vu::net
