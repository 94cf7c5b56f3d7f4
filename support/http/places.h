// How a server shares its places, the requests it serves at once (each on
// a thread), among whoever asks for them: who waits, who is admitted and
// who is refused, which requests count as strangers', and which request
// whose body is slow to come gives its place up or is let go. It knows
// nothing of sockets: requests are ids the server gives.
//
// The rules, for a request whose header has come:
// - at most `places` requests hold a place, and of those at most
//   `strangers` come from connections that proved nothing and carry no
//   credentials that the server checks;
// - requests wait in order of arrival, those on proven connections in a
//   queue of their own that goes first; a waiting request whose owner holds
//   its share waits while later ones of other owners are admitted;
// - an owner's share counts only the owners that hold or want places: alone
//   it may hold every place but the few kept for a newcomer (an eighth),
//   beside others an equal part;
// - a served request whose body does not come gives its place up meanwhile
//   and, when its bytes come, has one back before any new request; at most
//   `slowBodies` do at once: past that the oldest on a connection that
//   proved nothing is let go (shed), and when every one of them proved who
//   it is, the newcomer keeps its place.
//
// Threads: it has no lock of its own; the server calls every member with
// its lock held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vellicor::support::http {

class Places {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t places = 0;      // 0: no limit
    std::size_t strangers = 0;   // 0: no limit of their own
    std::size_t slowBodies = 0;  // 0: no limit
    // A server that checks no credentials has no strangers' limit: nothing
    // there proves who a request comes from.
    bool checksCredentials = true;
  };

  // Whom a request counts against.
  struct Claim {
    std::string owner;     // its credentials, else its peer's address
    bool byToken = false;  // the owner is credentials the server checks
    bool proven = false;   // a request on its connection proved who sent it
    // Which of the server's accepting loops holds the request: each admits
    // and refuses its own.
    std::uint32_t group = 0;
  };

  struct Admission {
    Id id;
    bool waited;   // it was not admitted in the first round after it asked
    bool byToken;  // as in its claim
  };

  // What a request waiting for its body did.
  struct Left {
    bool left = false;        // it gave its place up
    std::optional<Id> shed;   // the slow stranger let go for it
  };

  explicit Places(Limits limits) : limits_(limits) {}

  // A request asks for a place, and waits for one until `until`.
  void Ask(Id id, Claim claim, Clock::time_point until);
  // Gives places to the group's waiting requests; the admitted ones, in
  // order.
  std::vector<Admission> Admit(std::uint32_t group = 0);
  // Takes out the group's requests whose wait is over: they are to be
  // refused.
  std::vector<Id> Expire(Clock::time_point now, std::uint32_t group = 0);
  std::optional<Clock::time_point> NextExpiry(std::uint32_t group = 0) const;
  // Forgets a request, whatever it held: its place or its wait.
  void Forget(Id id);
  // A request on its connection proved who sent it.
  void Trust(Id id);

  // A served request waits for body bytes (see the rules above).
  Left LeaveForBody(Id id);
  // Its bytes came: it asks for its place back; false when it was let go
  // meanwhile, or never left.
  bool BeginRetake(Id id);
  // Whether a place is free for a request that asked for its place back.
  bool CanRetake() const { return limits_.places == 0 || busy_ < limits_.places; }
  // Takes it, once CanRetake (or when the server closes, regardless).
  void Retake(Id id);
  // Whether the request was let go while its body was slow.
  bool Shed(Id id) const;

  bool Holds(Id id) const;
  bool Waits(Id id) const;
  std::size_t Busy() const { return busy_; }
  std::size_t BusyStrangers() const { return busyStrangers_; }
  std::size_t SlowBodies() const { return slow_; }
  // Whether every place is held or claimed back.
  bool Full() const { return limits_.places > 0 && busy_ + retaking_ >= limits_.places; }
  // The limit a refused request is told of.
  std::size_t LimitReached() const;
  // The most places an owner may hold now.
  std::size_t ShareOf(const std::string& owner) const;

 private:
  enum class State { Waiting, Holding, Slow, Retaking, Shed };
  struct Entry {
    Claim claim;
    State state = State::Waiting;
    bool counted = false;  // counted in busyStrangers_
    std::uint64_t firstRound = 0;
    Clock::time_point until;
    std::list<Id>::iterator queued;
  };
  std::list<Id>& queueOf(const Entry& e) { return e.claim.proven ? queues_[0] : queues_[1]; }
  bool stranger(const Entry& e) const {
    return limits_.checksCredentials && !e.claim.proven && !e.claim.byToken;
  }
  bool fits(const Entry& e) const;
  void hold(Id id, Entry& e);
  void unhold(Entry& e);
  void want(const std::string& owner, int delta);
  void unqueue(Entry& e);

  Limits limits_;
  std::unordered_map<Id, Entry> entries_;
  std::list<Id> queues_[2];  // waiting, oldest first: [proven, the others]
  std::unordered_map<std::string, std::size_t> held_;    // places each owner holds
  std::unordered_map<std::string, std::size_t> wanted_;  // requests each owner has waiting or holding
  std::set<Id> slowStrangers_;                            // slow bodies that may be let go, oldest first
  std::size_t busy_ = 0, busyStrangers_ = 0, retaking_ = 0, slow_ = 0;
  std::uint64_t rounds_ = 0;
};

}  // namespace vellicor::support::http
