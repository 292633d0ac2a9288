"""The login and historical stand-ins for the client-method tests (and, where a test asks, the
REST stand-in), with clients configured for them and the protobuf reading of a recorded call."""

import pytest

from quotarch import Config, Credentials

ACCESS_KEY = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f"
CREDS = Credentials("user@example.com", "secret")


@pytest.fixture(scope="module")
def peers():
    from peers import PeerProcess, environment

    galdor = PeerProcess("galdor/server.py", "--access-key", ACCESS_KEY)
    hadrim = PeerProcess("hadrim/server.py", "--tls")
    with environment(dict(SSL_CERT_FILE=str(galdor.ca), VANTREL_GALDOR_ACCESS_KEY=ACCESS_KEY,
                          VANTREL_HADRIM_CA_FILE=str(hadrim.ca))):
        yield galdor, hadrim
    hadrim.stop()
    galdor.stop()


def config_for(peers):
    galdor, hadrim = peers
    c = Config.production()
    c.galdor_url = f"https://localhost:{galdor.port}/identity/terminal/auth_user"
    c.hadrim_host = "localhost"
    c.hadrim_port = hadrim.port
    c.concurrent_requests = 2
    c.retry_initial_delay_ms = 1
    c.retry_max_delay_ms = 1
    return c


def request_of(call):
    from hadrim import schema

    req = schema.request_class(call["method"]).FromString(bytes.fromhex(call["request_hex"]))
    return req.params
