"""Believable market data for the stand-ins' "market" mode (`make demo`, the README tour): a
seeded random walk of a mid price, quoted a few cents wide, with round sizes and one price type
throughout. The default sequences of the stand-ins exercise decoding (every price type, wild
deltas); these only have to look like a market. Every list is a pure function of its seed.

Prices are integers in cents (price type 8: the value divided by 100).
"""

from __future__ import annotations

import argparse
import random
from dataclasses import dataclass

PRICE_TYPE = 8
DATE = 20240102

# (lowest, highest) starting mid in cents, and the widest spread, by security type.
LEVELS = {
    "OPTION": ((150, 900), 12),
    "STOCK": ((9_000, 50_000), 3),
    "INDEX": ((400_000, 500_000), 50),
}
# A handful of exchange codes, as a real tape shows the same few again and again.
EXCHANGES = (1, 3, 4, 5, 6, 7, 9, 11, 22, 43, 60, 65)


@dataclass(frozen=True)
class Tick:
    """One quote, and a trade printed against it (at the bid, the ask or between)."""

    bid: int
    ask: int
    bid_size: int
    ask_size: int
    bid_exchange: int
    ask_exchange: int
    price: int
    size: int
    exchange: int
    condition: int


@dataclass(frozen=True)
class Bar:
    open: int
    high: int
    low: int
    close: int
    volume: int
    count: int
    last: Tick  # the closing quote


def _level(security: str) -> tuple[tuple[int, int], int]:
    return LEVELS.get(security.upper(), LEVELS["STOCK"])


def _size(rnd: random.Random, security: str) -> int:
    if security.upper() == "OPTION":
        return rnd.choice((1, 1, 2, 3, 5, 5, 10, 10, 15, 20, 25, 50, 75, 100, 150, 200))
    return 100 * rnd.randint(1, 30)


class Walk:
    """The mid price of one contract, one step per tick."""

    def __init__(self, seed: int, security: str = "OPTION"):
        self.security = security
        self.rnd = random.Random(f"market-{security}-{seed}")
        (low, high), self.max_spread = _level(security)
        self.start = self.mid = self.rnd.randint(low, high)
        self.floor = max(5, low // 10)
        self.step = max(1, self.mid // 2000)

    def tick(self) -> Tick:
        r = self.rnd
        # Mostly still, a step now and then, pulled back the further it strays from the start.
        move = r.choice((-1, 0, 0, 0, 0, 0, 0, 1))
        if r.random() < abs(self.mid - self.start) / (0.2 * self.start):
            move = -1 if self.mid > self.start else 1
        self.mid = max(self.floor, self.mid + self.step * move)
        spread = r.randint(1, self.max_spread)
        bid = max(1, self.mid - spread // 2)
        ask = bid + spread
        price = r.choice((bid, ask, r.randint(bid, ask)))
        return Tick(bid, ask, _size(r, self.security), _size(r, self.security), r.choice(EXCHANGES),
                    r.choice(EXCHANGES), price, _size(r, self.security), r.choice(EXCHANGES),
                    r.choice((0, 0, 0, 18, 95)))

    def bar(self, ticks: int = 8) -> Bar:
        seen = [self.tick() for _ in range(ticks)]
        prices = [t.price for t in seen]
        return Bar(prices[0], max(prices), min(prices), prices[-1], sum(t.size for t in seen),
                   len(seen), seen[-1])


def ticks(seed: int, count: int, security: str = "OPTION") -> list[Tick]:
    walk = Walk(seed, security)
    return [walk.tick() for _ in range(count)]


def bars(seed: int, count: int, security: str = "OPTION") -> list[Bar]:
    walk = Walk(seed, security)
    return [walk.bar() for _ in range(count)]


def ms_of_day(seed: int, count: int, start: int = 34_200_000) -> list[int]:
    """Rising times of day from 09:30, a few hundred milliseconds apart."""
    rnd = random.Random(f"market-clock-{seed}")
    out, ms = [], start + rnd.randrange(1000)
    for _ in range(count):
        out.append(ms)
        ms += rnd.randint(20, 1500)
    return out


def add_market_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--market", type=int, metavar="SEED",
        help="serve believable market data from this seed instead of the default sequences")
