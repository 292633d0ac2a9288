#pragma once

// The list bodies of the request builders without Python: a builder's `list()` copies its state
// (one value per slot, laid out as the arguments of the client method) into the endpoint's
// recipe. Over every row of the endpoint table, the state with every slot set reaches the
// historical stand-in with exactly those values, and the state with only the required ones set
// sends the core defaults. The rows are checked in two units, builder_bodies_test.cpp those in
// even places of the table and builder_bodies_odd_test.cpp the others, so that each unit
// instantiates half of the requests; the checks themselves are compiled once, in
// builder_bodies_check.cpp.

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "client/args.h"
#include "client/recipe_rows_generated.h"
#include "connected_stand_ins.h"

namespace quotarch::python::client::builder_bodies {

using Handle = std::shared_ptr<const hadrim::HadrimClient>;

// A request's end: empty, or the error it ended with. One coroutine per result type and one
// blocking join for every row keep this unit's compile small.
template <class Request>
asio::awaitable<std::string> ended(Request request) {
  auto r = co_await std::move(request);
  if (!r) co_return r.error().to_string();
  co_return std::string();
}

std::string run_ended(asio::awaitable<std::string> request);

// Runs a recipe to its end on the test thread: empty, or the error it ended with. Only the rows
// of the unit's share (`Share`: the places whose remainder by kShares it is) instantiate their
// request.
inline constexpr std::size_t kShares = 2;
inline constexpr std::string_view kOtherShare = "run in the other share";

template <std::size_t Share>
struct RunnerOf {
  template <auto Recipe, std::size_t Place>
  struct Runner {
    static std::string run([[maybe_unused]] const Handle& c, [[maybe_unused]] Value* a) {
      if constexpr (Place % kShares == Share) {
        return run_ended(ended(Recipe(c, a)));
      } else {
        return std::string(kOtherShare);
      }
    }
  };
};

class BuilderBodies : public testing::ConnectedStandIns {
 protected:
  // The calls the historical stand-in has seen, with their parameters decoded, cleared.
  static nlohmann::json decoded_calls();

  // Every row in a place of share `share` sends its set values and otherwise the core defaults.
  static void check_share(std::span<const test_rows::Row> rows, std::size_t share);
  template <std::size_t Share>
  static void check_share() {
    check_share(test_rows::kRows<RunnerOf<Share>::template Runner>, Share);
  }
};

}  // namespace quotarch::python::client::builder_bodies
