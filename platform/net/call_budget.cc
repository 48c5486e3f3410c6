#include "platform/net/call_budget.h"

#include <algorithm>

namespace oskel::net {

void CallBudget::Join(Member& m) {
  std::lock_guard<std::mutex> lock(mu_);
  members_.insert(&m);
}

void CallBudget::Leave(Member& m) {
  std::lock_guard<std::mutex> lock(mu_);
  members_.erase(&m);
}

bool CallBudget::TakeForStream(Member& requester, std::size_t held, const Shedding& policy, Clock::time_point now) {
  const bool light = held < policy.light_calls;
  const std::uint64_t reserve = light ? Bound() * policy.reserve_percent / 100 : 0;
  const std::uint64_t beside = light ? 0 : Beyond();
  if (TryTake(1, reserve, beside)) return true;
  // What does not progress goes before a connection holding few is refused.
  return held < policy.few && MakeRoom(requester, policy, now, beside) && TryTake(1, reserve, beside);
}

bool CallBudget::MakeRoom(const Member& requester, const Shedding& policy, Clock::time_point now,
                          std::uint64_t beside) {
  // Shedding streams makes no room while the server's calls beyond them
  // fill the bound on their own.
  if (Bound() != 0 && beside >= Bound()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // The streams cut and not yet let go hold calls of the server's: they are
  // bounded too. At the bound the connection holding most of them is ended,
  // which lets them all go, and shedding goes on, up to `cut_bound_factor`
  // times the bound while the ended connections close.
  const std::uint64_t cut_bound = std::max<std::uint64_t>(1, Bound() * policy.cut_percent / 100);
  bool ended_one = false;  // one connection a call at most
  for (;;) {
    if (Held() + beside < Bound()) return true;
    Member* victim = nullptr;
    std::size_t most = 0;
    for (Member* m : members_) {
      if (m == &requester) continue;
      const std::size_t n = m->Sheddable(now);
      if (n > most) most = n, victim = m;
    }
    if (victim == nullptr) return false;
    const std::uint64_t cut = Cut();
    if (cut >= cut_bound && !ended_one) {
      ended_one = true;
      Member* holder = nullptr;
      std::size_t held_cut = 0;
      for (Member* m : members_) {
        const std::size_t n = m->CutCount();
        if (n > held_cut && !m->ToEnd()) held_cut = n, holder = m;
      }
      if (holder != nullptr) holder->ChooseToEnd();
    }
    const std::uint64_t up_to = cut < cut_bound ? cut_bound : std::uint64_t{policy.cut_bound_factor} * cut_bound;
    const std::size_t room = cut >= up_to ? 0 : static_cast<std::size_t>(up_to - cut);
    if (victim->Shed(now, room) == 0) return false;
  }
}

}  // namespace oskel::net
