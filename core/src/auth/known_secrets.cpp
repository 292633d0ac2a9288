#include "auth/known_secrets.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "auth/creds/wiped_string.h"
#include "common/fork_gate.h"
#include "common/thread_name.h"

namespace quotarch::auth::known_secrets {
namespace {

// ThreadSanitizer ends a forked child that starts a thread: there the set is never built again
// whole nor its small layers merged past a caller's share (they still hold every text).
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildStartsNoThread = true;
#else
constexpr bool kChildStartsNoThread = false;
#endif

// One automaton of known texts, with a flag for each text that is raised once the text is gone,
// and the entry each text is of. A flag is never raised for a text still known: a screen may be
// reading a layer that a newer one replaced.
struct Layer {
  galdor::SecretForms forms;
  std::unique_ptr<std::atomic<bool>[]> gone_hidden, gone_emails;
  std::vector<std::uint64_t> hidden_ids, email_ids;
  std::size_t live = 0;  // texts counted here; read and changed under the store's lock
  std::uint64_t order = 0;  // of a small layer: later texts are in layers of a higher order

  std::size_t size() const noexcept { return hidden_ids.size() + email_ids.size(); }
  std::atomic<bool>& flag(bool email, std::uint32_t index) noexcept {
    return email ? gone_emails[index] : gone_hidden[index];
  }
  galdor::SecretForms::Gone gone() const noexcept {
    return {{gone_hidden.get(), hidden_ids.size()}, {gone_emails.get(), email_ids.size()}};
  }
};

// What a screen looks for: every layer of the set as it stood at a change, each with its flags.
// A screen takes the last one whole and never waits for a build.
struct Forms {
  std::vector<std::shared_ptr<const Layer>> held;
  std::vector<galdor::SecretForms::Gone> gones;
  std::vector<galdor::FormsLayer> layers;
};

// A layer of the set that holds a text's forms, and the text's place there.
struct Home {
  std::shared_ptr<Layer> layer;
  std::uint32_t index;
};

struct Entry {
  bool email;
  creds::WipedString text;
  std::size_t holders;
  bool lasting = false;  // one of the holders is the process (remember)
  // The layers of the set that count its forms: none until one is built; two while a small
  // layer built before the whole set's last build still holds it beside that build.
  std::vector<Home> homes;

  bool in(const Layer* layer) const noexcept {
    return std::any_of(homes.begin(), homes.end(),
                       [&](const Home& h) { return h.layer.get() == layer; });
  }
  // The layer no longer is one of the set's.
  void leave(const Layer* layer) noexcept {
    std::erase_if(homes, [&](const Home& h) { return h.layer.get() == layer; });
  }
};

// A change builds the forms of the texts it adds at once, into a small layer of their own, merged
// with the newest small layers while the one before holds no more texts than those taken and all
// stay within a few (kCallerMerge): its caller waits for no larger build. Only while the worker is
// behind (more than kMostSmallLayers small layers stand, during a burst) does a change merge up
// to kBehindMerge texts, and four times as many past twice as many layers, so that a burst leaves
// fewer layers and its changes wait for the worker.
// A thread of the set's own, the worker, merges kTier small layers of a size side by side into
// one (a level up), builds the whole set again beside once the texts added and gone since its
// last whole build are an eighth of it, and merges the small layers into one while more than
// kSmallLayers stand. Every screen scans each layer, so the worker starts no build that would let
// the set's changes pile up meanwhile: one only while the texts that the pace of the last kRecent
// changes would add during it fill no more than kTier layers of kTierBase texts (during a burst,
// it merges the layers the burst leaves, and builds the whole set again once the burst is over).
// A build stands beside the layers it replaces until it is swapped in, so no build holds more
// than a kSpread-th of the set's texts once the set has more than kFreeBuild: a large set is kept
// in several layers, each built again alone once an eighth of it is gone, rather than in one
// built again whole. Each build is swapped in when ready, the screens using the layers until then.
// The worker waits a while for more before it ends, and lets go of the layers it replaced itself
// where no screen holds them still, so that no caller pays for wiping a large automaton either.
constexpr std::size_t kCallerMerge = 4;   // texts of the most a change builds
constexpr std::size_t kBehindMerge = 16;  // the same while the worker is behind
constexpr std::size_t kTierBase = 64;     // the texts of a layer of the lowest level
constexpr std::size_t kFreeBuild = 1024;
constexpr std::size_t kSpread = 6;
constexpr std::size_t kSmallLayers = 2;
constexpr std::size_t kTier = 8;
constexpr std::size_t kMostSmallLayers = 4 * kTier;
constexpr std::size_t kRecent = 64;
constexpr auto kWorkerIdle = std::chrono::seconds(1);
constexpr auto kDeferred = std::chrono::milliseconds(20);  // a build put off is looked at again
using Clock = std::chrono::steady_clock;

// Wakes the worker; in the process that started it only (a forked child starts its own and
// never touches its parent's, whose lock a thread of the parent may have held at the fork).
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool more = false;
};

// Held for a few copies only, inside a fork-gate section, so a child never inherits it held.
struct Store {
  std::mutex mu;
  std::unordered_map<std::uint64_t, Entry> entries;
  // Each entry's id by its text (a view of the entry's own copy) and kind.
  std::unordered_map<std::string_view, std::uint64_t> secret_ids, email_ids;
  std::uint64_t next = 1;
  std::vector<std::uint64_t> pending;  // entries whose forms are not built yet
  std::shared_ptr<Layer> whole;        // the set as last built whole, if it was
  std::vector<std::shared_ptr<Layer>> small;  // the texts added since, by order
  std::uint64_t next_order = 1;
  std::size_t whole_gone = 0;          // texts of `whole` gone since it was built
  // When the last kRecent changes were made (a ring, `changes` of them in all), and what the
  // worker's builds cost a text.
  std::array<Clock::time_point, kRecent> recent{};
  std::uint64_t changes = 0;
  double build_ns_per_text = 50'000;  // until the worker timed one
  std::shared_ptr<const Forms> forms = std::make_shared<const Forms>();
  Worker* worker = nullptr;  // while one runs; it deletes it as it ends
  pid_t worker_in = 0;       // the process it runs in: a forked child has none
  const pid_t first_pid = ::getpid();
  // Held, inside a fork-gate section, while a change builds its layer and swaps it in, and while
  // the worker swaps in a build: one at a time.
  std::mutex building;
};

Store& store() {
  static Store* const s = new Store;  // outlives every handle, static ones included
  return *s;
}

// Notes the time of a change of the set's texts. Called with the store's lock held.
void changed(Store& s) noexcept { s.recent[s.changes++ % kRecent] = Clock::now(); }

// The id of the entry of `text`, which has one more holder; a new entry is pending. Called with
// the store's lock held.
std::uint64_t hold(Store& s, std::string_view text, bool email) {
  auto& ids = email ? s.email_ids : s.secret_ids;
  if (const auto it = ids.find(text); it != ids.end()) {
    ++s.entries.at(it->second).holders;
    return it->second;
  }
  s.pending.reserve(s.pending.size() + 1);
  const std::uint64_t id = s.next++;
  Entry& e = s.entries.emplace(id, Entry{email, creds::WipedString(text), 1}).first->second;
  try {
    e.homes.reserve(2);  // never more: so adopting a text allocates nothing
    ids.emplace(e.text.view(), id);
  } catch (...) {
    s.entries.erase(id);
    throw;
  }
  s.pending.push_back(id);
  changed(s);
  return id;
}

// The texts of `ids` that are still known, copied, for a build outside the store's lock.
struct Batch {
  std::vector<creds::WipedString> copies;
  galdor::Secrets texts;
  std::vector<std::uint64_t> hidden_ids, email_ids;

  void take(const Store& s, std::uint64_t id) {
    const auto it = s.entries.find(id);
    if (it == s.entries.end()) return;
    const Entry& e = it->second;
    (e.email ? email_ids : hidden_ids).push_back(id);
    (e.email ? texts.emails : texts.hidden).push_back(copies.emplace_back(e.text).view());
  }
  // Every text of small layer `layer` that is still known and not counted by the whole set.
  void take(const Store& s, const Layer& layer) {
    for (const bool email : {false, true}) {
      for (const std::uint64_t id : email ? layer.email_ids : layer.hidden_ids) {
        const auto it = s.entries.find(id);
        if (it != s.entries.end() && it->second.in(&layer) && !it->second.in(s.whole.get())) {
          take(s, id);
        }
      }
    }
  }
  void reserve(std::size_t n) {
    copies.reserve(copies.size() + n);
  }
  std::size_t size() const noexcept { return copies.size(); }

  // The layer of these texts. Built outside the store's lock: handles come and go meanwhile.
  std::shared_ptr<Layer> build() const {
    auto layer = std::make_shared<Layer>();
    layer->forms = galdor::SecretForms(texts);
    layer->gone_hidden = std::make_unique<std::atomic<bool>[]>(hidden_ids.size());
    layer->gone_emails = std::make_unique<std::atomic<bool>[]>(email_ids.size());
    layer->hidden_ids = hidden_ids;
    layer->email_ids = email_ids;
    return layer;
  }
};

// Each text of `layer` that is still known counts there from now on, and no longer in the layers
// `replaced` (which leave the set); one gone since the layer's texts were copied is flagged. Of a
// layer merged of small ones (`merged`), a text that another merge took from them meanwhile is
// flagged too: it counts in that merge's layer. Called with the store's lock held.
void adopt(Store& s, const std::shared_ptr<Layer>& layer,
           std::span<const std::shared_ptr<Layer>> replaced, bool merged) {
  const auto moved = [&](const Entry& e) {
    return std::any_of(e.homes.begin(), e.homes.end(), [&](const Home& h) {
      return h.layer != s.whole && std::find(replaced.begin(), replaced.end(), h.layer) == replaced.end();
    });
  };
  for (const bool email : {false, true}) {
    const auto& ids = email ? layer->email_ids : layer->hidden_ids;
    for (std::uint32_t i = 0; i < ids.size(); ++i) {
      const auto it = s.entries.find(ids[i]);
      if (it == s.entries.end() || (merged && moved(it->second))) {
        layer->flag(email, i).store(true, std::memory_order_relaxed);
        continue;
      }
      Entry& e = it->second;
      for (const auto& r : replaced) e.leave(r.get());
      e.homes.push_back({layer, i});
      ++layer->live;
    }
  }
  // The texts of the replaced layers that this one does not hold (counted by the whole set).
  for (const auto& r : replaced) {
    for (const bool email : {false, true}) {
      for (const std::uint64_t id : email ? r->email_ids : r->hidden_ids) {
        if (const auto it = s.entries.find(id); it != s.entries.end()) it->second.leave(r.get());
      }
    }
  }
}

// The layers as a screen takes them. Called with the store's lock held.
void publish(Store& s) {
  auto forms = std::make_shared<Forms>();
  if (s.whole != nullptr && s.whole->live != 0) forms->held.push_back(s.whole);
  std::erase_if(s.small, [](const std::shared_ptr<Layer>& l) { return l->live == 0; });
  forms->held.insert(forms->held.end(), s.small.begin(), s.small.end());
  for (const auto& l : forms->held) forms->gones.push_back(l->gone());
  for (std::size_t i = 0; i < forms->held.size(); ++i) {
    forms->layers.push_back({&forms->held[i]->forms, &forms->gones[i]});
  }
  s.forms = std::move(forms);
}

std::size_t small_live(const Store& s) noexcept {
  std::size_t n = s.pending.size();
  for (const auto& l : s.small) n += l->live;
  return n;
}

std::size_t whole_texts(const Store& s) noexcept {
  return (s.whole == nullptr ? 0 : s.whole->live) + small_live(s);
}

// The most texts a build of the worker's holds.
std::size_t build_cap(const Store& s) noexcept {
  return std::max(kFreeBuild, whole_texts(s) / kSpread);
}

// Whether the whole set is to be built again: a small one only. Called with the store's lock held.
bool wants_rebuild(const Store& s) noexcept {
  const std::size_t changed = small_live(s) + s.whole_gone;
  const std::size_t whole = s.whole == nullptr ? 0 : s.whole->size();
  return changed >= 16 && 8 * changed > whole && whole_texts(s) <= kFreeBuild;
}

// How many of the newest small layers are merged into one, `taken` of them and `count` texts
// already: each older one while it holds no more texts than those taken, and all of them at most
// `most`. Called with the store's lock held.
std::size_t to_merge(const Store& s, std::size_t taken, std::size_t count,
                     std::size_t most) noexcept {
  while (taken < s.small.size()) {
    const Layer& older = *s.small[s.small.size() - 1 - taken];
    if (older.live > count || older.live + count > most) break;
    count += older.live;
    ++taken;
  }
  return taken;
}
// The level of a small layer of `live` texts: 0 up to kTierBase, then one more for each kTier
// times as many.
std::size_t level(std::size_t live) noexcept {
  std::size_t l = 0;
  for (std::size_t cap = kTierBase; live > cap; cap *= kTier) ++l;
  return l;
}

// Small layers side by side: s.small[first, first + count).
struct Run {
  std::size_t first = 0, count = 0;
};

std::size_t run_texts(const Store& s, Run run) noexcept {
  std::size_t n = 0;
  for (std::size_t i = run.first; i < run.first + run.count; ++i) n += s.small[i]->live;
  return n;
}

// Of the worker: kTier small layers of a level side by side, of the lowest level that has as
// many, the oldest, within build_cap texts; never the newest layers that a change may still merge
// (those of fewer than kCallerMerge texts). Called with the store's lock held.
Run tier_merge(const Store& s) noexcept {
  std::size_t end = s.small.size();
  while (end > 0 && s.small[end - 1]->live < kCallerMerge) --end;
  const std::size_t cap = build_cap(s);
  Run run;
  std::size_t run_level = SIZE_MAX;
  for (std::size_t i = 0; i < end;) {
    const std::size_t l = level(s.small[i]->live);
    std::size_t j = i + 1;
    while (j < end && level(s.small[j]->live) == l) ++j;
    if (j - i >= kTier && l < run_level && run_texts(s, {i, kTier}) <= cap) {
      run = {i, kTier};
      run_level = l;
    }
    i = j;
  }
  return run;
}

// Of the worker, for a large set: the oldest small layer an eighth of whose texts are gone, to be
// built again alone. Called with the store's lock held.
Run compaction(const Store& s) noexcept {
  for (std::size_t i = 0; i < s.small.size(); ++i) {
    const std::size_t gone = s.small[i]->size() - s.small[i]->live;
    if (gone >= 16 && 8 * gone >= s.small[i]->size()) return {i, 1};
  }
  return {};
}

// Of the worker, while more than kSmallLayers small layers stand: all of them, of a small set;
// of a large one, the newest and each older one while it holds no more texts than those taken,
// within build_cap. Called with the store's lock held.
Run newest_merge(const Store& s) noexcept {
  if (whole_texts(s) <= kFreeBuild) return {0, s.small.size()};
  const std::size_t n = to_merge(s, 1, s.small.back()->live, build_cap(s));
  return n < 2 ? Run{} : Run{s.small.size() - n, n};
}

// Whether a build of `texts` texts may start now: the texts that the set's pace (of its last
// kRecent changes) would add while it is built fill no more than kTier layers of a change's.
// Called with the store's lock held.
bool calm_for(const Store& s, std::size_t texts) noexcept {
  const std::uint64_t n = std::min<std::uint64_t>(s.changes, kRecent);
  if (n == 0) return true;
  const Clock::time_point oldest = s.recent[(s.changes - n) % kRecent];
  const double seconds = std::chrono::duration<double>(Clock::now() - oldest).count();
  const double build_seconds = static_cast<double>(texts) * s.build_ns_per_text * 1e-9;
  return static_cast<double>(n) * build_seconds <=
         static_cast<double>(kTier * kTierBase) * seconds;
}

// What the worker is to build next: the small layers of `merge`, or (when `whole`) the whole
// set; nothing when neither, `later` when a build is due that the set's pace puts off. `demote`:
// the set outgrew the whole build, which becomes the oldest of its small layers. `empty`: a
// layer holds no text that is still known, and leaves the set without a build.
struct Plan {
  Run merge;
  bool whole = false;
  bool later = false;
  bool demote = false;
  bool empty = false;
};

// Whether a layer of the set holds no known text. Called with the store's lock held.
bool has_empty(const Store& s) noexcept {
  if (s.whole != nullptr && s.whole->live == 0) return true;
  return std::any_of(s.small.begin(), s.small.end(),
                     [](const std::shared_ptr<Layer>& l) { return l->live == 0; });
}

// Called with the store's lock held.
Plan plan(const Store& s) noexcept {
  Plan p;
  if (kChildStartsNoThread && ::getpid() != s.first_pid) return p;
  // A layer whose texts are all gone is let go at once, before any build is made beside it: when
  // many accounts are dropped, their layers' memory is given back as they go.
  if (has_empty(s)) {
    p.empty = true;
    return p;
  }
  if (s.whole != nullptr && whole_texts(s) > kFreeBuild) {
    p.demote = true;
    return p;
  }
  if (const Run tier = tier_merge(s); tier.count != 0) {
    // However fast the set changes, the small layers stay within a bound.
    if (s.small.size() > kMostSmallLayers || calm_for(s, run_texts(s, tier))) {
      p.merge = tier;
      return p;
    }
    p.later = true;
  }
  if (wants_rebuild(s)) {
    if (calm_for(s, whole_texts(s))) {
      p.whole = true;
      return p;
    }
    p.later = true;
    return p;
  }
  if (const Run alone = compaction(s); alone.count != 0) {
    if (calm_for(s, run_texts(s, alone))) {
      p.merge = alone;
      return p;
    }
    p.later = true;
  }
  if (s.small.size() > kSmallLayers) {
    if (const Run newest = newest_merge(s); newest.count != 0) {
      if (calm_for(s, run_texts(s, newest))) {
        p.merge = newest;
        return p;
      }
      p.later = true;
    }
  }
  return p;
}

bool wants_work(const Store& s) noexcept {
  const Plan p = plan(s);
  return p.whole || p.merge.count != 0 || p.later || p.demote || p.empty;
}

void work(Worker* w) noexcept;

// Called with the store's lock held, after a change: the worker is woken when the set has work
// for it; a new one is made when none runs in this process, to be started (start_worker) once
// the lock is let go.
Worker* wake_worker(Store& s) noexcept {
  if (!wants_work(s)) return nullptr;
  const pid_t pid = ::getpid();
  if (s.worker != nullptr && s.worker_in == pid) {
    {
      std::lock_guard lock(s.worker->mu);
      s.worker->more = true;
    }
    s.worker->cv.notify_one();
    return nullptr;
  }
  // A worker of the parent's is left as it is.
  s.worker = new (std::nothrow) Worker;
  s.worker_in = pid;
  return s.worker;
}

// Starts the worker made by wake_worker, if it made one; when no thread can be started, a later
// change tries again.
void start_worker(Worker* w) noexcept {
  if (w == nullptr) return;
  try {
    common::start_thread([w] {
      common::name_this_thread("screen-forms");
      work(w);
    }).detach();
  } catch (...) {
    Store& s = store();
    {
      const common::ForkQuiet quiet;
      std::lock_guard lock(s.mu);
      if (s.worker == w) s.worker = nullptr;
    }
    delete w;
  }
}

// A small layer merged of `replaced` (and of a change's new texts), swapped in where they were.
// Called with the store's lock held.
void swap_in_merged(Store& s, const std::shared_ptr<Layer>& layer,
                    std::span<const std::shared_ptr<Layer>> replaced) {
  std::erase_if(s.small, [&](const std::shared_ptr<Layer>& l) {
    return std::find(replaced.begin(), replaced.end(), l) != replaced.end();
  });
  const auto at = std::lower_bound(
      s.small.begin(), s.small.end(), layer->order,
      [](const std::shared_ptr<Layer>& l, std::uint64_t order) { return l->order < order; });
  s.small.insert(at, layer);
}

// What a build of the worker's came to.
enum class Built { Yes, Nothing, Later };

// One build of the worker's (plan), swapped in: the whole set, or small layers merged; the layers
// it replaced go to `retired`; the memory of the layer it built, or of those it let go without a
// build, is counted into `held_bytes`.
Built build_once(Store& s, std::vector<std::shared_ptr<const Layer>>& retired,
                 std::size_t& held_bytes) {
  Batch batch;
  std::vector<std::shared_ptr<Layer>> replaced;  // the small layers merged
  bool whole = false;
  {
    const common::ForkQuiet quiet;
    std::lock_guard lock(s.mu);
    const Plan p = plan(s);
    if (p.empty) {
      retired.reserve(retired.size() + s.small.size() + 1);
      if (s.whole != nullptr && s.whole->live == 0) {
        held_bytes += s.whole->forms.bytes();
        retired.push_back(std::move(s.whole));
        s.whole = nullptr;
        s.whole_gone = 0;
      }
      for (const auto& l : s.small) {
        if (l->live == 0) {
          held_bytes += l->forms.bytes();
          retired.push_back(l);
        }
      }
      publish(s);  // which drops them from s.small
      return Built::Yes;
    }
    if (p.demote) {
      // The set's texts stay where they are counted; only the layers' roles change.
      s.small.insert(s.small.begin(), s.whole);
      s.whole->order = 0;
      s.whole = nullptr;
      s.whole_gone = 0;
      return Built::Yes;
    }
    if (p.whole) {
      whole = true;
      batch.reserve(s.entries.size());
      for (const auto& [id, e] : s.entries) batch.take(s, id);
    } else if (p.merge.count != 0) {
      const auto first = s.small.begin() + static_cast<std::ptrdiff_t>(p.merge.first);
      replaced.assign(first, first + static_cast<std::ptrdiff_t>(p.merge.count));
      batch.reserve(run_texts(s, p.merge));
      for (const auto& l : replaced) batch.take(s, *l);
    } else {
      return p.later ? Built::Later : Built::Nothing;
    }
  }
  const Clock::time_point began = Clock::now();
  std::shared_ptr<Layer> layer = batch.build();
  const double took_ns = std::chrono::duration<double, std::nano>(Clock::now() - began).count();
  const common::ForkQuiet quiet;
  std::lock_guard building(s.building);
  std::lock_guard lock(s.mu);
  retired.reserve(retired.size() + replaced.size() + s.small.size() + 1);
  s.small.reserve(s.small.size() + 1);
  if (batch.size() >= kTierBase) s.build_ns_per_text = took_ns / static_cast<double>(batch.size());
  held_bytes += layer->forms.bytes();
  if (!whole) {
    // Later texts are in layers made since, of a higher order.
    adopt(s, layer, replaced, true);
    layer->order = replaced.back()->order;
    swap_in_merged(s, layer, replaced);
    retired.insert(retired.end(), replaced.begin(), replaced.end());
    publish(s);
    return Built::Yes;
  }
  // Every text known when this build began, and still, counts in it from now on; the last
  // whole build leaves the set, and so does each small layer whose texts it all holds.
  s.whole_gone = 0;
  if (s.whole != nullptr) {
    replaced.push_back(s.whole);
    retired.push_back(s.whole);
  }
  s.whole = layer;
  adopt(s, layer, replaced, false);
  std::erase_if(s.small, [&](const std::shared_ptr<Layer>& small) {
    for (const bool email : {false, true}) {
      for (const std::uint64_t id : email ? small->email_ids : small->hidden_ids) {
        const auto it = s.entries.find(id);
        if (it != s.entries.end() && it->second.in(small.get()) && !it->second.in(layer.get())) {
          return false;
        }
      }
    }
    for (const bool email : {false, true}) {
      for (const std::uint64_t id : email ? small->email_ids : small->hidden_ids) {
        if (const auto it = s.entries.find(id); it != s.entries.end()) {
          it->second.leave(small.get());
        }
      }
    }
    retired.push_back(small);
    return true;
  });
  publish(s);
  return Built::Yes;
}

// Lets go of the replaced layers that no screen holds any more (a screen that still does lets
// go of it itself, later).
void let_go(std::vector<std::shared_ptr<const Layer>>& retired) noexcept {
  std::erase_if(retired, [](const std::shared_ptr<const Layer>& l) { return l.use_count() == 1; });
}

// A build's own arrays, and the layers it replaced, are freed pages that the allocator would
// keep beside the set: the next build, made before any of them is reused, would take new ones,
// and the set's memory would peak at what it holds and what it held. So the worker hands the free
// pages back to the system once the layers it built or let go since the last time came to
// kTrimAfterBytes, when the layers they replaced are let go. A trim walks every arena, far more
// than a small merge costs: a run of small merges pays it once in a while.
constexpr std::size_t kTrimAfterBytes = std::size_t{4} << 20;

void give_back_free_memory(std::size_t& held_since_trim) noexcept {
  if (held_since_trim < kTrimAfterBytes) return;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  held_since_trim = 0;
}

// The worker: builds while the set has work for it, then waits for more for a while and ends
// when none came. On a failure (memory) it ends; the next change starts another.
void work(Worker* w) noexcept {
  Store& s = store();
  std::vector<std::shared_ptr<const Layer>> retired;
  std::size_t held_since_trim = 0;
  for (bool ends = false; !ends;) {
    Built built = Built::Nothing;
    try {
      while ((built = build_once(s, retired, held_since_trim)) == Built::Yes) {
        let_go(retired);
        give_back_free_memory(held_since_trim);
      }
    } catch (...) {
      ends = true;
    }
    let_go(retired);
    if (!ends && built == Built::Later) {
      // Looked at again in a while, however many changes come meanwhile (none wakes it).
      std::this_thread::sleep_for(kDeferred);
      std::lock_guard lock(w->mu);
      w->more = false;
      continue;
    }
    if (!ends) {
      std::unique_lock lock(w->mu);
      if (w->cv.wait_for(lock, kWorkerIdle, [&] { return w->more; })) {
        w->more = false;
        continue;
      }
    }
    // Ends unless a change came meanwhile that it has not seen.
    const common::ForkQuiet quiet;
    std::lock_guard lock(s.mu);
    if (!ends && wants_work(s)) continue;
    s.worker = nullptr;
    ends = true;
  }
  retired.clear();
  delete w;
}

// Builds the forms of the pending entries into a small layer, merged with the newest small
// layers within kCallerMerge texts, and swaps it in: when it returns, every text held before it
// was called counts at the next screen.
void build_pending() {
  Store& s = store();
  Worker* started = nullptr;
  {
    const common::ForkQuiet quiet;
    std::lock_guard building(s.building);
    Batch batch;
    std::vector<std::shared_ptr<Layer>> replaced;  // the small layers merged into the new one
    {
      std::lock_guard lock(s.mu);
      if (s.pending.empty()) return;
      const std::size_t most = s.small.size() > 2 * kMostSmallLayers ? 4 * kBehindMerge
                               : s.small.size() > kMostSmallLayers  ? kBehindMerge
                                                                    : kCallerMerge;
      const std::size_t merged = to_merge(s, 0, s.pending.size(), most);
      replaced.assign(s.small.end() - static_cast<std::ptrdiff_t>(merged), s.small.end());
      std::size_t count = s.pending.size();
      for (const auto& l : replaced) count += l->live;
      batch.reserve(count);
      for (const auto& l : replaced) batch.take(s, *l);
      // A pending text that the whole set's build took meanwhile is counted already.
      for (const std::uint64_t id : s.pending) {
        if (const auto it = s.entries.find(id); it != s.entries.end() && it->second.homes.empty()) {
          batch.take(s, id);
        }
      }
      s.pending.clear();
    }
    std::shared_ptr<Layer> layer;
    try {
      layer = batch.build();
    } catch (...) {
      // Pending again: the next change, or the holder's drop, settles them.
      std::lock_guard lock(s.mu);
      for (const auto& ids : {batch.hidden_ids, batch.email_ids}) {
        for (const std::uint64_t id : ids) {
          const auto it = s.entries.find(id);
          if (it != s.entries.end() && it->second.homes.empty()) s.pending.push_back(id);
        }
      }
      throw;
    }
    std::lock_guard lock(s.mu);
    s.small.reserve(s.small.size() + 1);
    adopt(s, layer, replaced, true);
    layer->order = s.next_order++;
    swap_in_merged(s, layer, replaced);
    publish(s);
    started = wake_worker(s);
  }
  start_worker(started);
}

// The layers as they stand, for one screen.
std::shared_ptr<const Forms> current_forms() {
  Store& s = store();
  const common::ForkQuiet quiet;
  std::lock_guard lock(s.mu);
  return s.forms;
}

}  // namespace

Known Known::secret(std::string_view text) { return add(text, false); }
Known Known::email(std::string_view text) { return add(text, true); }

Known Known::add(std::string_view text, bool email) {
  if (text.empty()) return {};
  Store& s = store();
  Known known;
  {
    const common::ForkQuiet quiet;
    std::lock_guard lock(s.mu);
    known = Known(hold(s, text, email));
  }
  build_pending();  // on a failure the handle's drop forgets the text
  return known;
}

void remember(std::string_view text) {
  if (text.empty()) return;
  Store& s = store();
  {
    const common::ForkQuiet quiet;
    std::lock_guard lock(s.mu);
    if (const auto it = s.secret_ids.find(text); it != s.secret_ids.end()) {
      Entry& e = s.entries.at(it->second);
      if (!e.lasting) {
        e.lasting = true;
        ++e.holders;
      }
    } else {
      s.entries.at(hold(s, text, false)).lasting = true;
    }
  }
  build_pending();
}

Known& Known::operator=(Known&& o) noexcept {
  if (this != &o) {
    forget();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Known::forget() noexcept {
  if (id_ == 0) return;
  Store& s = store();
  Worker* started = nullptr;
  {
    const common::ForkQuiet quiet;
    std::lock_guard lock(s.mu);
    if (const auto it = s.entries.find(id_); it != s.entries.end() && --it->second.holders == 0) {
      Entry& e = it->second;
      for (const Home& h : e.homes) {
        h.layer->flag(e.email, h.index).store(true, std::memory_order_relaxed);
        --h.layer->live;
        if (h.layer == s.whole) ++s.whole_gone;
      }
      // A pending one is flagged by the build that takes it.
      (e.email ? s.email_ids : s.secret_ids).erase(e.text.view());
      s.entries.erase(it);
      changed(s);
      started = wake_worker(s);
    }
  }
  id_ = 0;
  start_worker(started);
}

error::ServerText Screen::text(std::string_view raw, std::uint64_t total,
                               std::span<const std::string_view> fields,
                               std::size_t max_chars) {
  total = std::max<std::uint64_t>(total, raw.size());
  const std::size_t bound = read_bytes(max_chars);
  if (raw.size() > bound) raw = raw.substr(0, bound);
  const bool cut = total > raw.size();
  const std::shared_ptr<const Forms> forms = current_forms();
  const std::span<const galdor::FormsLayer> layers = forms->layers;
  // The fields are read to the same bound, together.
  std::vector<std::string_view> read;
  std::size_t room = 2 * bound;
  for (std::string_view f : fields) {
    read.push_back(f.substr(0, room));
    room -= read.back().size();
  }
  std::size_t raw_shown = 0;
  std::string text = galdor::error_body_text(raw, layers, cut, read, &raw_shown, max_chars);
  const bool withheld = text == galdor::kWithheldBody && raw != galdor::kWithheldBody;
  return error::ServerText(std::move(text), withheld ? total : total - raw_shown, withheld);
}

error::ServerText Screen::byte_values(std::span<const std::uint8_t> bytes) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::uint64_t total = raw.size();
  if (raw.size() > kReadBytes) raw = raw.substr(0, kReadBytes);
  // Listed from what the screen shows of them: a masked e-mail stays masked.
  const std::shared_ptr<const Forms> forms = current_forms();
  std::size_t raw_shown = 0;
  const std::optional<std::string> shown =
      galdor::error_body_bytes(raw, forms->layers, total > raw.size(), &raw_shown);
  if (!shown) return error::ServerText(std::string(galdor::kWithheldBody), total, true);
  std::string list = "[";
  for (std::size_t i = 0; i < shown->size(); ++i) {
    if (i != 0) list += ", ";
    error::append_int(list, static_cast<unsigned>(static_cast<unsigned char>((*shown)[i])));
  }
  list += ']';
  return error::ServerText(std::move(list), total - raw_shown, false);
}

error::ServerText Screen::token(std::string_view token) {
  return error::ServerText(error::cat("<", token.size(), " bytes withheld>"), token.size(), true);
}

}  // namespace quotarch::auth::known_secrets
