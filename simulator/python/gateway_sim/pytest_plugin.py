"""pytest fixtures for gateway-sim, loaded by pytest by itself once the
python3-gateway-sim package is installed (entry point "pytest11").

    def test_my_sender(gateway_sim):
        my_sender.send(gateway_sim.base, "13800000001", "hello")
        gateway_sim.assert_sent("13800000001", text="hello")

``gateway_sim``         a simulator of its own for each test, on a free port
                        with a temporary database, stopped after the test
``gateway_sim_shared``  one simulator for the whole session with the demo
                        accounts and the built-in rules, reset before each
                        test that asks for it (quicker; one test at a time)
``gateway_sim_accounts``  the accounts, (CorpID, LoginName, Password) triples:
                          the demo accounts unless a conftest.py overrides it
``gateway_sim_rules``   a rules dict (as --rules reads), or None for the
                        built-in magic numbers; override it to script reports

The program is --gateway-sim PATH, else $GATEWAY_SIM, else gateway-sim on PATH.
"""

import pytest

from gateway_sim import DEMO_ACCOUNTS, start


def pytest_addoption(parser):
    parser.addoption("--gateway-sim", default=None,
                     help="the gateway-sim program (default: $GATEWAY_SIM, else on PATH)")


@pytest.fixture
def gateway_sim_accounts():
    return list(DEMO_ACCOUNTS)


@pytest.fixture
def gateway_sim_rules():
    return None


@pytest.fixture
def gateway_sim(request, tmp_path, gateway_sim_accounts, gateway_sim_rules):
    sim = start(accounts=gateway_sim_accounts, rules=gateway_sim_rules, work=str(tmp_path),
                program=request.config.getoption("--gateway-sim"))
    yield sim
    sim.stop()


@pytest.fixture(scope="session")
def _gateway_sim_session(request, tmp_path_factory):
    sim = start(work=str(tmp_path_factory.mktemp("gateway-sim")),
                program=request.config.getoption("--gateway-sim"))
    yield sim
    sim.stop()


@pytest.fixture
def gateway_sim_shared(_gateway_sim_session):
    _gateway_sim_session.reset()
    return _gateway_sim_session
