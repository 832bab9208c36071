// The response a module answers into: one answer, by copy or by move; a
// second answer of either kind is counted and does not replace the first.
#include <gtest/gtest.h>

#include <utility>

#include "qiro_webapi.h"

namespace {

using State = QIRO::APIResponse::State;

Json::Value Data(const char* id) {
  Json::Value data;
  data["service"][0]["service_id"] = id;
  return data;
}

TEST(ApiResponseTest, TheFirstAnswerIsKeptWhicheverWayItCame) {
  for (const bool first_moved : {false, true}) {
    for (const bool second_moved : {false, true}) {
      QIRO::APIResponse response;
      Json::Value first = Data("samba");
      if (first_moved) {
        response.SetSuccess(std::move(first));
      } else {
        response.SetSuccess(first);
        EXPECT_EQ(first, Data("samba")) << "a copied answer changed the caller's value";
      }
      Json::Value second = Data("ftpd");
      if (second_moved) {
        response.SetSuccess(std::move(second));
      } else {
        response.SetSuccess(second);
      }
      response.SetError(101, Json::Value());
      EXPECT_EQ(response.GetState(), State::kSuccess);
      EXPECT_EQ(response.ExtraAnswers(), 2) << first_moved << second_moved;
      EXPECT_EQ(response.TakeData(), Data("samba")) << first_moved << second_moved;
    }
  }
}

}  // namespace
