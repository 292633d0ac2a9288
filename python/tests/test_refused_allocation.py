"""One allocation refused off the main thread, inside a warm client's call (the shim and driver in
refusal/): the call ends in rows, MemoryError or a clear error within a bound, never in an ended
process or a call that waits on, and the next call is served. A few points of each operation,
spread over its allocations so that each kind of thread it runs on is reached; `make
refusal-sweep` runs every point."""

import pytest

from refusal.sweep import OPS, build_shim, run_points, choose, count

POINTS = 6  # per operation


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    from peers import StandIns, environment

    with StandIns(market=1, quiet=True, play=3) as s, environment(s.env):
        yield build_shim(tmp_path_factory.mktemp("shim"))


@pytest.mark.heavy
@pytest.mark.timeout(600)
@pytest.mark.parametrize("op", OPS)
def test_one_refused_allocation_ends_the_call_and_the_next_is_served(shim, op):
    points = run_points(shim, op, choose(count(shim, op), POINTS))
    failed = [f"k={p.k} {p.outcome}: {p.detail[:300]} | next: {p.next_detail[:200]}"
              for p in points if p.failed]
    assert not failed, "\n".join(failed)
