"""The protobuf classes of the historical service, generated from core/src/proto/beta_endpoints.proto
with grpcio-tools into testing/peers/hadrim/generated/ (git-ignored) when missing or stale."""

from __future__ import annotations

import fcntl
import importlib.util
import os
import sys
import tempfile
from pathlib import Path
from types import ModuleType

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[2]
PROTO = REPO / "core" / "src" / "proto" / "beta_endpoints.proto"
GENERATED = HERE / "generated"
SERVICE = "BetaEndpoints.BetaKestrium"

_module: ModuleType | None = None


def _generate() -> None:
    from grpc_tools import protoc

    GENERATED.mkdir(exist_ok=True)
    target = GENERATED / "beta_endpoints_pb2.py"
    with open(GENERATED / ".lock", "w") as lock:  # peers and tests may start side by side
        fcntl.flock(lock, fcntl.LOCK_EX)
        if target.exists() and target.stat().st_mtime >= PROTO.stat().st_mtime:
            return
        with tempfile.TemporaryDirectory(dir=GENERATED) as tmp:
            rc = protoc.main(
                ["protoc", f"-I{PROTO.parent}", f"--python_out={tmp}", str(PROTO)]
            )
            if rc != 0:
                raise RuntimeError(f"protoc failed on {PROTO} (exit {rc})")
            os.replace(Path(tmp) / "beta_endpoints_pb2.py", target)


def pb2() -> ModuleType:
    """The generated module (beta_endpoints_pb2)."""
    global _module
    if _module is None:
        _generate()
        spec = importlib.util.spec_from_file_location(
            "beta_endpoints_pb2", GENERATED / "beta_endpoints_pb2.py"
        )
        assert spec is not None and spec.loader is not None
        module = importlib.util.module_from_spec(spec)
        sys.modules["beta_endpoints_pb2"] = module
        spec.loader.exec_module(module)
        _module = module
    return _module


def methods() -> list[str]:
    """The service's method names, in .proto order."""
    service = pb2().DESCRIPTOR.services_by_name["BetaKestrium"]
    return [m.name for m in service.methods]


def request_class(method: str):
    """The request message class of a method (GetX -> XRequest)."""
    return getattr(pb2(), method.removeprefix("Get") + "Request")
