"""yfinance's own download code pointed at a server on loopback.

Its addresses are fixed (https, Yahoo's hosts), but it sends every request
through the proxy its configuration names: a proxy on loopback answers them
all. libcurl also reads the proxy variables of the environment; they name a
closed loopback port, so a request that missed the configured proxy fails at
once instead of leaving the machine. yfinance's caches (time zones, cookies)
are kept out of the user's cache folder.
"""

import yfinance as yf
import yfinance.cache

DEAD_PROXY = "http://127.0.0.1:9"
PROXY_VARIABLES = ("HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy")


def route_yfinance_through(proxy_url, monkeypatch):
    # The settings' own dictionary: yfinance reads ``yf.config.network.proxy`` from it.
    monkeypatch.setitem(yf.config.network.data, "proxy", proxy_url)
    for name in PROXY_VARIABLES:
        monkeypatch.setenv(name, DEAD_PROXY)
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.setenv(name, "127.0.0.1,localhost")
    monkeypatch.setattr(yfinance.cache._TzCacheManager, "_tz_cache", yfinance.cache._TzCacheDummy())
    monkeypatch.setattr(yfinance.cache._CookieCacheManager, "_Cookie_cache", yfinance.cache._CookieCacheDummy())
