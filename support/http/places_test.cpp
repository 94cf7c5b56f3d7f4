#include "support/http/places.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vellicor::support::http {
namespace {

using Clock = Places::Clock;

// One request of a case: whom it comes from, and how.
struct Ask {
  std::string owner;
  bool byToken = false;
  bool proven = false;
};

// What became of each request once every one of them asked, in one
// round: admitted (A) or left waiting (W); then refused (R) once their
// time is over.
std::string Outcome(Places::Limits limits, const std::vector<Ask>& asks) {
  Places places(limits);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < asks.size(); ++i) {
    places.Ask(i + 1, {.owner = asks[i].owner, .byToken = asks[i].byToken, .proven = asks[i].proven},
               start + std::chrono::seconds(1));
  }
  std::string out(asks.size(), 'W');
  for (const auto& a : places.Admit()) out[a.id - 1] = 'A';
  for (auto id : places.Expire(start + std::chrono::seconds(2))) out[id - 1] = 'R';
  return out;
}

std::vector<Ask> From(const std::string& owner, int n, bool byToken = false) {
  return std::vector<Ask>(static_cast<std::size_t>(n), Ask{.owner = owner, .byToken = byToken});
}
std::vector<Ask> operator+(std::vector<Ask> a, const std::vector<Ask>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Places, AdmitQueueAndRefuseByOwnersAndRequests) {
  const Places::Limits eight{.places = 8, .strangers = 2};
  const Places::Limits open{.places = 8, .checksCredentials = false};
  struct Case {
    const char* name;
    Places::Limits limits;
    std::vector<Ask> asks;
    std::string outcome;
  };
  std::vector<Ask> many;
  for (int i = 0; i < 10; ++i) many.push_back({.owner = "address 10.0.0." + std::to_string(i)});
  const std::vector<Case> cases = {
      // Alone, an owner takes all but the place kept for a newcomer.
      {"lone owner", open, From("a", 9), "AAAAAAARR"},
      // Beside another, each takes half; the rest is refused in time.
      {"two owners", open, From("a", 6) + From("b", 6), "AAAARRAAAARR"},
      // However many owners, no more than the places are held.
      {"many owners", open, many, "AAAAAAAARR"},
      // Where credentials are checked, strangers take two places, and
      // those that carry credentials count as owners of their own.
      {"strangers", eight, From("address x", 4) + From("credentials t", 3, true), "AARRAAA"},
      // A proven connection's request goes first, whoever came before.
      {"proven first",
       Places::Limits{.places = 1},
       std::vector<Ask>{{.owner = "a", .byToken = true}, {.owner = "b", .byToken = true, .proven = true}},
       "RA"},
      {"no limit", Places::Limits{}, From("a", 5), "AAAAA"},
      {"one place", Places::Limits{.places = 1}, From("a", 2), "AR"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.limits, c.asks), c.outcome) << c.name;
}

// A place given back goes to the oldest waiting request whose owner is
// below its share; the share shrinks when another owner comes.
TEST(Places, FreedPlacesGoToTheOwnersBelowTheirShare) {
  Places places({.places = 4, .checksCredentials = false});
  const auto until = Clock::now() + std::chrono::hours(1);
  for (Places::Id id = 1; id <= 4; ++id) places.Ask(id, {.owner = "a"}, until);
  EXPECT_EQ(places.Admit().size(), 3u);  // one kept for a newcomer
  places.Ask(5, {.owner = "b"}, until);
  auto admitted = places.Admit();
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].id, 5u);
  EXPECT_FALSE(admitted[0].waited);
  places.Forget(1);
  // a holds 2 of its 2 beside b: request 4 waits on.
  EXPECT_TRUE(places.Admit().empty());
  EXPECT_EQ(places.ShareOf("a"), 2u);
  places.Forget(5);
  admitted = places.Admit();
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].id, 4u);
  EXPECT_TRUE(admitted[0].waited);
}

// A slow body gives its place up and has it back before new requests; at
// the bound of slow bodies the oldest stranger's is let go, and a proven
// one is never let go: then the newcomer keeps its place.
TEST(Places, SlowBodiesLeaveAndComeBack) {
  Places places({.places = 1, .slowBodies = 2, .checksCredentials = false});
  const auto until = Clock::now() + std::chrono::hours(1);
  auto admitOne = [&](Places::Id id, bool proven) {
    places.Ask(id, {.owner = "o" + std::to_string(id), .proven = proven}, until);
    auto a = places.Admit();
    return a.size() == 1 && a[0].id == id;
  };
  ASSERT_TRUE(admitOne(1, false));
  EXPECT_TRUE(places.LeaveForBody(1).left);
  ASSERT_TRUE(admitOne(2, true));
  EXPECT_TRUE(places.LeaveForBody(2).left);
  ASSERT_TRUE(admitOne(3, false));
  auto left = places.LeaveForBody(3);
  EXPECT_TRUE(left.left);
  ASSERT_TRUE(left.shed.has_value());
  EXPECT_EQ(*left.shed, 1u);
  EXPECT_TRUE(places.Shed(1));
  EXPECT_FALSE(places.BeginRetake(1));
  // Request 2 wants its place back: a new request waits behind it.
  ASSERT_TRUE(admitOne(4, false));
  EXPECT_TRUE(places.BeginRetake(2));
  EXPECT_FALSE(places.CanRetake());
  places.Forget(4);
  places.Ask(5, {.owner = "o5"}, until);
  EXPECT_TRUE(places.CanRetake());
  EXPECT_TRUE(places.Admit().empty());
  places.Retake(2);
  EXPECT_TRUE(places.Holds(2));
  // Two slow ones (2 again and 3), neither a stranger's once 3 proved
  // itself: the next keeps its place.
  EXPECT_TRUE(places.LeaveForBody(2).left);
  places.Trust(3);
  auto a = places.Admit();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(places.LeaveForBody(5).left);
  EXPECT_TRUE(places.Holds(5));
  for (Places::Id id : {1, 2, 3, 5}) places.Forget(id);
  EXPECT_EQ(places.Busy(), 0u);
  EXPECT_EQ(places.SlowBodies(), 0u);
}

}  // namespace
}  // namespace vellicor::support::http
