// The subscription lists: in order, duplicates kept, every equal entry removed at once, and the
// order kept across the squeeze of the removed entries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "strevo/io_loop/shared.h"

namespace quotarch::strevo::io_loop {
namespace {

using protocol::Contract;
using protocol::SubscriptionKind;
using vexa::types::enums::SecType;

ContractEntry quote(const std::string& symbol) { return {SubscriptionKind::Quote, Contract{symbol, SecType::Stock, {}, {}, {}}}; }

std::vector<std::string> symbols(const GuardedList<ContractEntry>& list) {
  std::vector<std::string> out;
  for (const auto& [kind, c] : list.copy()) out.push_back(c.symbol);
  return out;
}

TEST(SubscriptionList, KeepsOrderAndDuplicatesAndRemovesEveryEqualEntry) {
  GuardedList<ContractEntry> list;
  for (const char* s : {"A", "B", "A", "C", "D"}) list.push_back(quote(s));
  list.push_back({SubscriptionKind::Trade, Contract{"B", SecType::Stock, {}, {}, {}}});
  EXPECT_EQ(symbols(list), (std::vector<std::string>{"A", "B", "A", "C", "D", "B"}));
  EXPECT_EQ(list.remove_all(quote("A")), 2u);
  EXPECT_EQ(list.remove_all(quote("A")), 0u);
  EXPECT_EQ(list.remove_all(quote("Z")), 0u);
  EXPECT_EQ(list.remove_all(quote("B")), 1u) << "the Trade entry of B stays";
  EXPECT_EQ(symbols(list), (std::vector<std::string>{"C", "D", "B"}));
  EXPECT_EQ(list.size(), 3u);
  list.push_back(quote("A"));
  EXPECT_EQ(symbols(list), (std::vector<std::string>{"C", "D", "B", "A"}));
  // An option differs from the stock of its symbol by every field.
  const ContractEntry call{SubscriptionKind::Quote, Contract{"C", SecType::Option, 20260116, true, 150000}};
  ContractEntry put = call;
  put.second.is_call = false;
  list.push_back(call);
  list.push_back(put);
  EXPECT_EQ(list.remove_all(call), 1u);
  EXPECT_EQ(list.copy().back(), put);
  list.clear();
  EXPECT_TRUE(list.copy().empty());
}

TEST(SubscriptionList, OrderHoldsAcrossManyRemovals) {
  GuardedList<ContractEntry> list;
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) list.push_back(quote("S" + std::to_string(i)));
  // Every entry but each seventh goes, which squeezes the list several times on the way.
  for (int i = 0; i < 1000; ++i) {
    if (i % 7 == 0) {
      want.push_back("S" + std::to_string(i));
    } else {
      EXPECT_EQ(list.remove_all(quote("S" + std::to_string(i))), 1u);
    }
  }
  EXPECT_EQ(symbols(list), want);
  GuardedList<FullEntry> full;
  full.push_back({SubscriptionKind::Trade, SecType::Option});
  full.push_back({SubscriptionKind::OpenInterest, SecType::Option});
  full.push_back({SubscriptionKind::Trade, SecType::Option});
  EXPECT_EQ(full.remove_all({SubscriptionKind::Trade, SecType::Option}), 2u);
  EXPECT_EQ(full.copy(), (std::vector<FullEntry>{{SubscriptionKind::OpenInterest, SecType::Option}}));
}

// Many equal entries among others: they stand in order where they were added, all go in one
// removal, survive the squeezes and rehashes around them, and come back as a new run.
TEST(SubscriptionList, ManyEqualEntriesKeepTheirPlacesAndGoTogether) {
  GuardedList<ContractEntry> list;
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    const std::string s = i % 3 == 0 ? "DUP" : "S" + std::to_string(i);
    list.push_back(quote(s));
    want.push_back(s);
  }
  EXPECT_EQ(symbols(list), want);
  // Removing most distinct entries squeezes the list with the equal ones still in it.
  for (int i = 0; i < 3000; ++i) {
    if (i % 3 != 0 && i % 5 != 0) {
      EXPECT_EQ(list.remove_all(quote("S" + std::to_string(i))), 1u);
    }
  }
  std::erase_if(want, [](const std::string& s) { return s != "DUP" && std::stoi(s.substr(1)) % 5 != 0; });
  EXPECT_EQ(symbols(list), want);
  list.push_back(quote("DUP"));
  EXPECT_EQ(list.remove_all(quote("DUP")), 1001u);
  std::erase(want, "DUP");
  EXPECT_EQ(symbols(list), want);
  list.push_back(quote("DUP"));
  list.push_back(quote("DUP"));
  EXPECT_EQ(list.size(), want.size() + 2);
  EXPECT_EQ(list.remove_all(quote("DUP")), 2u);
  EXPECT_EQ(symbols(list), want);
}

// One entry found by the stamp of the add that made it: among equal ones only it goes (from the
// front, the middle or the end of their run), an entry removed since is not found again, and the
// stamps hold across the squeezes that removals make.
TEST(SubscriptionList, AStampRemovesOnlyTheEntryItAdded) {
  GuardedList<ContractEntry> list;
  std::vector<std::uint64_t> stamps;
  for (const char* s : {"A", "B", "A", "C", "A"}) {
    stamps.push_back(list.next_change());
    list.push_back(quote(s), stamps.back());
  }
  EXPECT_EQ(list.remove_stamped(stamps[2]), quote("A"));
  EXPECT_EQ(list.remove_stamped(stamps[2]), std::nullopt);
  EXPECT_EQ(symbols(list), (std::vector<std::string>{"A", "B", "C", "A"}));
  EXPECT_EQ(list.remove_stamped(stamps[4]), quote("A"));
  EXPECT_EQ(list.remove_stamped(list.next_change()), std::nullopt) << "a stamp no entry has";
  EXPECT_EQ(list.remove_all(quote("A")), 1u) << "the one A left";
  EXPECT_EQ(list.remove_stamped(stamps[0]), std::nullopt);
  list.push_back(quote("A"));
  EXPECT_EQ(list.remove_all(quote("A")), 1u);

  GuardedList<ContractEntry> many;
  std::vector<std::uint64_t> at;
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    at.push_back(many.next_change());
    many.push_back(quote(i % 2 ? "DUP" : "S" + std::to_string(i)), at.back());
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string s = i % 2 ? "DUP" : "S" + std::to_string(i);
    if (i % 5 == 0) {
      want.push_back(s);
    } else {
      EXPECT_EQ(many.remove_stamped(at[i]), quote(s));
    }
  }
  EXPECT_EQ(symbols(many), want);
  EXPECT_EQ(many.remove_all(quote("DUP")), 100u);
  EXPECT_EQ(many.size(), 100u);
}

}  // namespace
}  // namespace quotarch::strevo::io_loop
