"""A TCP relay in front of another peer, for the connection-loss cases: it passes bytes through
unchanged (TLS stays end to end between the client and the peer behind it) and can drop, refuse
or stall the connections made through it.

    python testing/peers/relay/server.py --upstream PORT [common options]

Control commands:
  {"op": "close"}             closes every relayed or stalled connection (the server went
                              away); answers how many sockets were closed
  {"op": "refuse", "count": N} resets the next N connections as soon as they are accepted
  {"op": "stall", "count": N}  accepts the next N connections and never answers them (held open
                              until the client gives up or the relay stops)
  {"op": "connections"}        the number of connections accepted so far
  {"op": "freeze", "fin": B}   the relayed connections open now stop forwarding, both ways (a
                              stalled path: what arrives is read and dropped); when the client
                              then closes its end, the server's end is closed too, unless "fin"
                              is false. Answers how many connections were frozen
  {"op": "trickle", "count": N, "interval": S}
                              the next N connections pass the server's bytes on one at a time,
                              one every S seconds (the client's bytes go through as they come)
"""

from __future__ import annotations

import socket
import struct
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from common import Peer, base_arguments, serve  # noqa: E402


def reset(sock: socket.socket) -> None:
    """Closes with an RST instead of a FIN."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def main() -> int:
    parser = base_arguments("TCP relay peer")
    parser.add_argument("--upstream", type=int, required=True, help="port of the peer behind")
    parser.add_argument("--upstream-host", default="127.0.0.1")
    args = parser.parse_args()
    peer = Peer("relay", args)

    lock = threading.Lock()
    state = {"accepted": 0, "refuse": 0, "stall": 0, "trickle": []}
    live: set[socket.socket] = set()  # every socket of a relayed or stalled connection
    relayed: list[dict] = []  # the relayed connections that are open

    def track(*socks: socket.socket) -> None:
        with lock:
            live.update(socks)

    def forget(*socks: socket.socket) -> None:
        with lock:
            for s in socks:
                live.discard(s)

    def pump(src: socket.socket, dst: socket.socket, conn: dict, from_server: bool) -> None:
        try:
            while data := src.recv(65536):
                if conn["frozen"]:
                    continue
                if from_server and conn["interval"] is not None:
                    for i in range(len(data)):
                        if conn["ended"].wait(conn["interval"]):
                            raise OSError("relay ended")
                        dst.sendall(data[i : i + 1])
                else:
                    dst.sendall(data)
        except OSError:
            pass
        if conn["frozen"] and not conn["fin"] and not from_server:
            # The client's end is gone; the server's stays open, read and dropped.
            try:
                src.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        conn["ended"].set()
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def relay(client: socket.socket, interval: float | None) -> None:
        try:
            upstream = socket.create_connection((args.upstream_host, args.upstream), timeout=10)
            upstream.settimeout(None)
        except OSError as e:
            peer.log.warning("upstream connect failed: %s", e)
            reset(client)
            return
        conn = {"frozen": False, "fin": True, "interval": interval, "ended": threading.Event()}
        track(client, upstream)
        with lock:
            relayed.append(conn)
        back = threading.Thread(target=pump, args=(upstream, client, conn, True), daemon=True)
        back.start()
        pump(client, upstream, conn, False)
        back.join()
        with lock:
            relayed.remove(conn)
        forget(client, upstream)
        client.close()
        upstream.close()

    listener = socket.create_server((args.host, args.port), reuse_port=False)
    listener.settimeout(0.2)

    def accept_loop() -> None:
        while not peer.stop_event.is_set():
            try:
                client, _ = listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            client.settimeout(None)
            with lock:
                state["accepted"] += 1
                if state["refuse"] > 0:
                    state["refuse"] -= 1
                    action = "refuse"
                elif state["stall"] > 0:
                    state["stall"] -= 1
                    action = "stall"
                else:
                    action = "relay"
                interval = state["trickle"].pop(0) if action == "relay" and state["trickle"] else None
            if action == "refuse":
                reset(client)
            elif action == "stall":
                track(client)  # read nothing, answer nothing
            else:
                threading.Thread(target=relay, args=(client, interval), daemon=True).start()

    threading.Thread(target=accept_loop, name="accept", daemon=True).start()

    def close_all(_cmd) -> int:
        with lock:
            socks = list(live)
            live.clear()
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        return len(socks)

    def set_count(key: str):
        def command(cmd) -> int:
            n = int(cmd.get("count", 1))
            if n < 0:
                raise ValueError("count must not be negative")
            with lock:
                state[key] = n
            return n

        return command

    def connections(_cmd) -> int:
        with lock:
            return state["accepted"]

    def freeze(cmd) -> int:
        with lock:
            for conn in relayed:
                conn["fin"] = bool(cmd.get("fin", True))
                conn["frozen"] = True
            return len(relayed)

    def trickle(cmd) -> int:
        n, interval = int(cmd.get("count", 1)), float(cmd["interval"])
        if n < 0 or interval < 0:
            raise ValueError("count and interval must not be negative")
        with lock:
            state["trickle"] = [interval] * n
        return n

    def on_stop() -> None:
        listener.close()
        close_all(None)

    info = {"port": listener.getsockname()[1], "upstream": args.upstream}
    return serve(
        peer,
        info,
        on_stop,
        {
            "close": close_all,
            "refuse": set_count("refuse"),
            "stall": set_count("stall"),
            "connections": connections,
            "freeze": freeze,
            "trickle": trickle,
        },
    )


if __name__ == "__main__":
    sys.exit(main())
