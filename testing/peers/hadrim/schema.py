"""The protobuf classes of the historical service, generated from core/src/proto/beta_endpoints.proto
with grpcio-tools once per process, into a temporary folder of the process's own that is removed
once the module is loaded: nothing is written into the checkout, which may be read-only, and no
file that another user could have put in place is ever imported."""

from __future__ import annotations

import importlib.util
import sys
import tempfile
from pathlib import Path
from types import ModuleType

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[2]
PROTO = REPO / "core" / "src" / "proto" / "beta_endpoints.proto"
SERVICE = "BetaEndpoints.BetaKestrium"

_module: ModuleType | None = None


def _load() -> ModuleType:
    from grpc_tools import protoc

    with tempfile.TemporaryDirectory(prefix="quotarch-hadrim-schema-") as tmp:
        rc = protoc.main(["protoc", f"-I{PROTO.parent}", f"--python_out={tmp}", str(PROTO)])
        if rc != 0:
            raise RuntimeError(f"protoc failed on {PROTO} (exit {rc})")
        spec = importlib.util.spec_from_file_location(
            "beta_endpoints_pb2", Path(tmp) / "beta_endpoints_pb2.py"
        )
        assert spec is not None and spec.loader is not None
        module = importlib.util.module_from_spec(spec)
        sys.modules["beta_endpoints_pb2"] = module
        spec.loader.exec_module(module)
    return module


def pb2() -> ModuleType:
    """The generated module (beta_endpoints_pb2)."""
    global _module
    if _module is None:
        _module = _load()
    return _module


def methods() -> list[str]:
    """The service's method names, in .proto order."""
    service = pb2().DESCRIPTOR.services_by_name["BetaKestrium"]
    return [m.name for m in service.methods]


def request_class(method: str):
    """The request message class of a method (GetX -> XRequest)."""
    return getattr(pb2(), method.removeprefix("Get") + "Request")
