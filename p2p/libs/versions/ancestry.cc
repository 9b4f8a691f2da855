#include "versions/ancestry.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "versions/git_util.h"
#include "versions/versions.h"

namespace qiv_versions {

namespace {

// One list per store; a process keeps few folders, and tests open many
// stores, so the oldest list goes past this many.
constexpr std::size_t kStores = 16;

struct Kept {
  std::shared_ptr<const Ancestry> ancestry;
  std::uint64_t used = 0;
};

std::mutex& kept_lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, Kept>& kept() {
  static auto* stores = new std::map<std::string, Kept>;
  return *stores;
}

std::uint64_t next_use = 0;  // guarded by kept_lock()

bool sorted_holds(const std::vector<git_oid>& sorted, const git_oid& id) {
  return std::binary_search(sorted.begin(), sorted.end(), id, OidLess{});
}

// Depth first from `head`, each version's last parent first, as a walk of
// the whole history always listed them; stops at what `known` holds.
support::Result<std::shared_ptr<Ancestry>> walk_from(git_repository* repo, const git_oid& head,
                                                     const Ancestry* known, bool& reached) {
  auto out = std::make_shared<Ancestry>();
  out->head = head;
  std::vector<git_oid> stack{head};
  OidSet seen;
  while (!stack.empty()) {
    git_oid id = stack.back();
    stack.pop_back();
    if (known && known->holds(id)) {
      if (git_oid_equal(&id, &known->head)) reached = true;
      continue;
    }
    if (!seen.insert(id).second) continue;
    out->order.push_back(id);
    QIV_TRY(auto c, git::commit(repo, id));
    for (unsigned i = 0; i < git_commit_parentcount(c.get()); ++i)
      stack.push_back(*git_commit_parent_id(c.get(), i));
  }
  out->sorted.assign(seen.begin(), seen.end());
  return out;
}

}  // namespace

bool Ancestry::holds(const git_oid& id) const {
  return sorted_holds(sorted, id);
}

support::Result<std::shared_ptr<const Ancestry>> ancestry(git_repository* repo,
                                                          const git_oid& head) {
  const std::string store(git_repository_path(repo));
  std::shared_ptr<const Ancestry> known;
  {
    std::lock_guard held(kept_lock());
    if (auto found = kept().find(store); found != kept().end()) {
      found->second.used = ++next_use;
      known = found->second.ancestry;
    }
  }
  if (known && git_oid_equal(&known->head, &head)) return known;

  bool reached = false;
  QIV_TRY(auto grown, walk_from(repo, head, known.get(), reached));
  if (known && reached) {
    grown->order.insert(grown->order.end(), known->order.begin(), known->order.end());
    std::vector<git_oid> merged;
    merged.reserve(grown->sorted.size() + known->sorted.size());
    std::merge(grown->sorted.begin(), grown->sorted.end(), known->sorted.begin(),
               known->sorted.end(), std::back_inserter(merged), OidLess{});
    grown->sorted = std::move(merged);
  } else if (known) {
    // A head that does not stand on the kept one (a merge that settled on
    // the other device's version): what the kept list holds is not all below
    // it, so it is walked whole.
    QIV_TRY(grown, walk_from(repo, head, nullptr, reached));
  }
  std::shared_ptr<const Ancestry> out = std::move(grown);
  std::lock_guard held(kept_lock());
  auto& stores = kept();
  if (!stores.contains(store) && stores.size() >= kStores) {
    auto oldest = std::min_element(stores.begin(), stores.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    stores.erase(oldest);
  }
  stores[store] = Kept{out, ++next_use};
  return out;
}

support::Result<Above> above(git_repository* repo, const Ancestry& known, const git_oid& from) {
  Above out;
  std::deque<git_oid> queue{from};
  OidSet seen{from};
  while (!queue.empty()) {
    git_oid id = queue.front();
    queue.pop_front();
    if (known.holds(id)) {
      out.entries.push_back(id);
      if (git_oid_equal(&id, &known.head)) out.reached_head = true;
      continue;
    }
    out.fresh.push_back(id);
    QIV_TRY(auto c, git::commit(repo, id));
    for (unsigned i = 0; i < git_commit_parentcount(c.get()); ++i) {
      const git_oid* parent = git_commit_parent_id(c.get(), i);
      if (seen.insert(*parent).second) queue.push_back(*parent);
    }
  }
  return out;
}

}  // namespace qiv_versions
