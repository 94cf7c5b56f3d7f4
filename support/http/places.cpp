/*
 * Keeps each request's entry in one of five states (waiting, holding, slow, retaking, shed),
 * together with the counters the admission rules read: places held per owner, requests per owner,
 * busy and stranger counts, and slow and retaking counts. Ask puts a request at the end of its
 * queue, and Admit moves waiting entries to holding while they fit. LeaveForBody, BeginRetake and
 * Retake move a held request out and back. Expire and Forget drop entries, and Forget undoes what
 * the entry's current state counted, so each state change must keep those counters in step.
 */
#include "support/http/places.h"

#include <algorithm>

namespace vellicor::support::http {

// A delta of -1 becomes SIZE_MAX and wraps the count down by one; a count that reaches 0 removes
// the owner, so it no longer shrinks the others' shares.
void Places::want(const std::string& owner, int delta) {
  auto& n = wanted_[owner];
  n += static_cast<std::size_t>(delta);
  if (n == 0) wanted_.erase(owner);
}

std::size_t Places::ShareOf(const std::string& owner) const {
  // With no place limit, every owner may hold any number of places.
  if (limits_.places == 0) return SIZE_MAX;
  std::size_t others = wanted_.size() - (wanted_.contains(owner) ? 1 : 0);
  // Alone, an owner leaves an eighth free, at least one: 8 places give 7, 4 give 3, and 1 place
  // still gives 1.
  if (others == 0) return std::max<std::size_t>(1, limits_.places - std::max<std::size_t>(1, limits_.places / 8));
  // Beside others, the places split evenly, rounded down but at least 1: 8 places among 3 owners
  // give 2 each.
  return std::max<std::size_t>(1, limits_.places / (others + 1));
}

bool Places::fits(const Entry& e) const {
  if (Full()) return false;
  if (stranger(e) && limits_.strangers > 0 && busyStrangers_ >= limits_.strangers) return false;
  auto it = held_.find(e.claim.owner);
  // An owner holding nothing is always below its share, since every share is at least 1.
  return it == held_.end() || it->second < ShareOf(e.claim.owner);
}

void Places::hold(Id, Entry& e) {
  e.state = State::Holding;
  ++busy_;
  ++held_[e.claim.owner];
  // Remembers whether hold counted it, so that unhold and Trust take back exactly what was added.
  e.counted = stranger(e);
  if (e.counted) ++busyStrangers_;
}

void Places::unhold(Entry& e) {
  --busy_;
  if (auto it = held_.find(e.claim.owner); it != held_.end() && --it->second == 0) held_.erase(it);
  if (e.counted) --busyStrangers_;
  e.counted = false;
}

void Places::unqueue(Entry& e) { queueOf(e).erase(e.queued); }

void Places::Ask(Id id, Claim claim, Clock::time_point until) {
  // Forgetting first lets an id that asks again replace its old entry, undoing what that entry
  // counted.
  Forget(id);
  Entry& e = entries_[id];
  e.claim = std::move(claim);
  e.until = until;
  // The next Admit gives its round this number, so an admission there reports waited false and any
  // later one true.
  e.firstRound = rounds_ + 1;
  auto& queue = queueOf(e);
  e.queued = queue.insert(queue.end(), id);
  want(e.claim.owner, 1);
}

std::vector<Places::Admission> Places::Admit(std::uint32_t group) {
  ++rounds_;
  std::vector<Admission> out;
  for (auto& queue : queues_) {
    // The proven queue is walked first. An entry of another group, or one that does not fit, stays
    // in place, and later entries may pass it. Each admission updates held_ before the next fits
    // check, so an owner's later requests see its earlier ones.
    for (auto it = queue.begin(); it != queue.end() && !Full();) {
      Id id = *it;
      Entry& e = entries_.at(id);
      if (e.claim.group != group || !fits(e)) {
        ++it;
        continue;
      }
      it = queue.erase(it);
      hold(id, e);
      out.push_back({id, rounds_ > e.firstRound, e.claim.byToken});
    }
  }
  return out;
}

std::vector<Places::Id> Places::Expire(Clock::time_point now, std::uint32_t group) {
  std::vector<Id> out;
  for (auto& queue : queues_) {
    // Each queue is in order of arrival, and every wait is as long.
    for (auto it = queue.begin(); it != queue.end();) {
      // Advances before Forget erases the list node the iterator pointed at.
      Id id = *it++;
      const Entry& e = entries_.at(id);
      // The first entry not yet due ends this queue's scan, even when it belongs to another group.
      if (e.until > now) break;
      if (e.claim.group != group) continue;
      out.push_back(id);
      Forget(id);
    }
  }
  return out;
}

std::optional<Places::Clock::time_point> Places::NextExpiry(std::uint32_t group) const {
  std::optional<Clock::time_point> at;
  for (const auto& queue : queues_) {
    for (Id id : queue) {
      const Entry& e = entries_.at(id);
      if (e.claim.group != group) continue;
      if (!at || e.until < *at) at = e.until;
      // Only the group's first entry in each queue matters, as later ones expire no sooner; the
      // earlier of the two queues' expiry is returned, and none when the group has nothing
      // waiting.
      break;
    }
  }
  return at;
}

void Places::Forget(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  switch (e.state) {
    case State::Waiting: unqueue(e); break;
    case State::Holding: unhold(e); break;
    // A slow entry is counted only in slow_ and, while a stranger, in slowStrangers_.
    case State::Slow:
      --slow_;
      slowStrangers_.erase(id);
      break;
    case State::Retaking:
      --retaking_;
      // A retaking entry is still counted in slow_ as well as in retaking_.
      --slow_;
      break;
    case State::Shed: break;
  }
  // Shedding already took back the entry's slow count and its want, so a shed entry takes back
  // nothing here.
  if (e.state != State::Shed) want(e.claim.owner, -1);
  entries_.erase(it);
}

void Places::Trust(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.claim.proven) return;
  if (e.state == State::Waiting) {
    // It moves to the proven queue's end: it has proved itself after the
    // ones there.
    unqueue(e);
    e.claim.proven = true;
    e.queued = queues_[0].insert(queues_[0].end(), id);
    return;
  }
  e.claim.proven = true;
  // A holding or slow request stops counting as a stranger and can no longer be shed.
  if (e.counted) --busyStrangers_;
  e.counted = false;
  slowStrangers_.erase(id);
}

Places::Left Places::LeaveForBody(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.state != State::Holding) return {};
  Left out;
  // At the bound, the smallest id among slow strangers is let go. With none, the call returns left
  // false and the request keeps holding its place. The shed entry stays in entries_ until Forget,
  // so Shed reports it.
  if (limits_.slowBodies > 0 && slow_ >= limits_.slowBodies) {
    if (slowStrangers_.empty()) return {};
    Id oldest = *slowStrangers_.begin();
    slowStrangers_.erase(slowStrangers_.begin());
    Entry& gone = entries_.at(oldest);
    gone.state = State::Shed;
    --slow_;
    want(gone.claim.owner, -1);
    out.shed = oldest;
  }
  Entry& e = it->second;
  unhold(e);
  e.state = State::Slow;
  ++slow_;
  if (!e.claim.proven) slowStrangers_.insert(id);
  out.left = true;
  return out;
}

bool Places::BeginRetake(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.state != State::Slow) return false;
  // Leaving slowStrangers_ keeps it from being shed meanwhile; retaking_ makes Full count its
  // place, so Admit gives that place to no new request.
  slowStrangers_.erase(id);
  it->second.state = State::Retaking;
  ++retaking_;
  return true;
}

void Places::Retake(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.state != State::Retaking) return;
  --retaking_;
  --slow_;
  // No CanRetake check is made here, so busy_ may exceed places.
  hold(id, it->second);
}

bool Places::Shed(Id id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.state == State::Shed;
}

bool Places::Holds(Id id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.state == State::Holding;
}

bool Places::Waits(Id id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.state == State::Waiting;
}

std::size_t Places::LimitReached() const {
  // Otherwise it reports the strangers' limit.
  if (limits_.places > 0 && busy_ >= limits_.places) return limits_.places;
  return limits_.strangers;
}

}  // namespace vellicor::support::http
