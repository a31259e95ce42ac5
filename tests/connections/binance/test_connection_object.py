"""The Binance connection object: construction, its client, pickling, repr."""

import copy
import pickle
import sys

import pytest
from binance.client import Client
from binance.exceptions import BinanceAPIException

from tarnwick.connections.binance.ostrelle import BinanceConnection
from tarnwick.utils.pickling import rebuilds

KEY, SECRET = "api-key-1234567890", "api-secret-0987654321"


@pytest.mark.parametrize("args, kwargs", [
    ((KEY, SECRET), {}),
    ((), {"binance_api_key": KEY, "binance_api_secret": SECRET}),
    ((KEY,), {"binance_api_secret": SECRET}),
])
def test_construction_builds_a_client_against_the_exchange(exchange, args, kwargs):
    connection = BinanceConnection(*args, **kwargs)
    assert type(connection.binance_client) is Client
    assert connection.binance_client.API_KEY == KEY and connection.binance_client.API_SECRET == SECRET
    assert exchange.ping_count() == 1


@pytest.mark.parametrize("args, kwargs, message", [
    ((KEY,), {}, r"__cinit__\(\) takes exactly 2 positional arguments \(1 given\)"),
    ((KEY, SECRET, 3), {}, r"__cinit__\(\) takes exactly 2 positional arguments \(3 given\)"),
    ((KEY, SECRET), {"testnet": True}, r"__cinit__\(\) got an unexpected keyword argument 'testnet'"),
])
def test_wrong_constructor_arguments_raise_type_error(exchange, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        BinanceConnection(*args, **kwargs)
    assert exchange.ping_count() == 0


def test_exchange_refusing_the_ping_fails_construction(exchange, monkeypatch):
    monkeypatch.setattr(Client, "API_URL", exchange.base_url + "/elsewhere")
    with pytest.raises(BinanceAPIException):
        BinanceConnection(KEY, SECRET)


def test_subclass_override_builds_the_client():
    class Offline(BinanceConnection):
        def initialize_binance_client(self):
            self.binance_client = "offline client"

    assert Offline(KEY, SECRET).binance_client == "offline client"


def test_client_attribute_accepts_anything_and_resets_to_none(exchange):
    connection = BinanceConnection(KEY, SECRET)
    first = connection.binance_client
    connection.binance_client = 42
    assert connection.binance_client == 42
    del connection.binance_client
    assert connection.binance_client is None
    connection.initialize_binance_client()
    assert type(connection.binance_client) is Client and connection.binance_client is not first
    with pytest.raises(TypeError):
        connection.initialize_binance_client(1)


def test_no_other_attribute_can_be_set(exchange):
    connection = BinanceConnection(KEY, SECRET)
    with pytest.raises(AttributeError):
        connection.api_key = "other"


def test_repr_and_str_hide_the_keys(exchange):
    connection = BinanceConnection(KEY, SECRET)
    for text in (repr(connection), str(connection), "%s %r" % (connection, connection)):
        assert KEY not in text and SECRET not in text
        assert "<hidden>" in text


def test_pickled_form_rebuilds_from_key_and_secret(exchange, monkeypatch):
    connection = BinanceConnection(KEY, SECRET)
    connection.binance_client = "set by hand"
    assert connection.__reduce__() == (rebuilds.rebuild_ostrelle, (KEY, SECRET))
    for restored in (pickle.loads(pickle.dumps(connection)), copy.copy(connection), copy.deepcopy(connection)):
        assert type(restored) is BinanceConnection
        # The copy builds a client of its own; what was stored by hand stays behind.
        assert type(restored.binance_client) is Client
        assert restored.binance_client.API_KEY == KEY and restored.binance_client.API_SECRET == SECRET
    assert exchange.ping_count() == 4


def test_pickling_needs_the_rebuild_module_but_use_does_not(exchange, monkeypatch):
    connection = BinanceConnection(KEY, SECRET)
    monkeypatch.setitem(sys.modules, "tarnwick.utils.pickling.rebuilds", None)
    with pytest.raises(ImportError):
        pickle.dumps(connection)
    connection.initialize_binance_client()
    assert type(connection.binance_client) is Client
