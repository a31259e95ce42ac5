/*
 * Exposes single-pair pieces of the walk to Python: the newest z-score of a spread, the volatility
 * multiplier and one triple-barrier test. Each wrapper builds the engine's inputs from plain
 * arguments and returns a tuple. None of them gives the GIL up.
 */
#include "tarnwick/spread_signal.hpp"

#include "tarnwick/barrier.hpp"

#include "arrays.hpp"

namespace tarnwick::bindings {

void bind_spread_signal(py::module_& m) {
  m.def(
      "newest_zscore",
      [](const DoubleArray& spread, std::int64_t halflife_bars, double zscore_halflife_multiplier,
         bool is_cointegrated, std::int64_t max_window, std::int64_t min_window) {
        const auto s = as_span_1d(spread, "spread");
        // An empty spread is refused here, before the window is derived or the engine looks for a
        // newest value.
        if (s.empty()) throw std::invalid_argument("spread must not be empty");
        // zscore_window takes min_window before max_window, the reverse of the Python order, with
        // is_cointegrated last.
        const std::size_t window =
            engine::zscore_window(zscore_halflife_multiplier, halflife_bars, min_window, max_window, is_cointegrated);
        const engine::ZScore z = engine::newest_zscore(s, window);
        return py::make_tuple(z.zscore, z.current_value, z.window_std);
      },
      py::arg("spread").noconvert(), py::arg("halflife_bars"), py::arg("zscore_halflife_multiplier"),
      py::arg("is_cointegrated"), py::arg("max_window"), py::arg("min_window") = 30,
      "(zscore, newest value, std of the z-score window) of a pair's spread.");
  m.def(
      "volatility_multiplier",
      [](const DoubleArray& spread, std::int64_t halflife_bars, double rolling_volatility_halflife_multiplier) {
        // scratch is local to the call, so separate calls share no working storage.
        std::vector<double> scratch;
        const engine::VolatilityMultiplier v = engine::volatility_multiplier(
            as_span_1d(spread, "spread"), rolling_volatility_halflife_multiplier, true, halflife_bars, scratch);
        // The failure comes back as the integer value of its MultiplierFailure enumerator. The
        // pairs walk reports the same failures as text.
        return py::make_tuple(v.value, static_cast<int>(v.failure));
      },
      py::arg("spread").noconvert(), py::arg("halflife_bars"), py::arg("rolling_volatility_halflife_multiplier"),
      "(multiplier, failure code) of the spread's current volatility against its rolling average.");
  m.def(
      "barrier_crossing",
      [](std::int64_t position, double entry_value, double take_profit, double stop_loss, double time_stop,
         double current_value) {
        // entry_std and adjustment_countdown stay at their zero defaults.
        engine::Barrier barrier;
        barrier.entry_value = entry_value;
        barrier.take_profit = take_profit;
        barrier.stop_loss = stop_loss;
        barrier.time_stop = time_stop;
        const engine::Crossing c = engine::check_barrier(barrier, position, current_value);
        // A label of -1, meaning no barrier was crossed, becomes None, so Python sees None, 0 or
        // 1. The trade return is 0.0 while nothing is crossed.
        return py::make_tuple(c.position, c.label >= 0 ? py::object(py::int_(c.label)) : py::object(py::none()),
                              c.trade_return);
      },
      py::arg("position"), py::arg("entry_value"), py::arg("take_profit"), py::arg("stop_loss"),
      py::arg("time_stop"), py::arg("current_value"),
      "(new position, label or None, trade return) of the triple-barrier test on one holding bar.");
}

}  // namespace tarnwick::bindings
