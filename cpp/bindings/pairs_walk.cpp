/*
 * Binds the pairs walk to Python: WalkParams carries the numeric settings, PairsWalk keeps
 * per-pair state across calls, and TradeLog collects closed trades. A walk or step first checks
 * and views the numpy inputs with the GIL held and wraps any hooks object. It then gives the GIL
 * up while the engine runs and takes it back before results become Python objects. The two price
 * panels are securities x bars, while the positions matrix that walk writes is bars x securities.
 * State read back is copied into new numpy arrays or Python containers, so later calls do not
 * change it.
 */
#include "tarnwick/pairs_walk.hpp"

#include <pybind11/stl.h>

#include <optional>

#include "arrays.hpp"
#include "gil.hpp"
#include "callbacks.hpp"

namespace tarnwick::bindings {
namespace {

// Both panels must have the same shape. Rows are securities and columns are bars, so a pair of 5 x
// 1000 panels gives 5 securities and 1000 bars. The counts are the ones read back from as_span_2d.
engine::PricePanel panel_of(const DoubleArray& close, const DoubleArray& log_close) {
  std::size_t rows = 0, cols = 0, log_rows = 0, log_cols = 0;
  engine::PricePanel panel;
  panel.close = as_span_2d(close, "close", rows, cols);
  panel.log_close = as_span_2d(log_close, "log_close", log_rows, log_cols);
  if (rows != log_rows || cols != log_cols) throw std::invalid_argument("close and log_close differ in shape");
  panel.securities = rows;
  panel.bars = cols;
  return panel;
}

// Copies a vector into a newly allocated 1-D numpy array of the same length, so the array owns its
// data and outlives the vector.
template <typename T>
py::array_t<T> to_array(const std::vector<T>& values) {
  py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// Gathers one field of every element into a new numpy array.
template <typename Out, typename Seq, typename F>
py::array_t<Out> column(const Seq& items, F field) {
  // Out fixes the numpy dtype, and the cast widens narrower fields. For example, a stored int8
  // label comes out in an int64 column.
  py::array_t<Out> out(static_cast<py::ssize_t>(items.size()));
  Out* data = out.mutable_data();
  std::size_t i = 0;
  // The index follows the iteration order, so entry i of the array belongs to item i of the
  // sequence.
  for (const auto& item : items) data[i++] = static_cast<Out>(field(item));
  return out;
}

// Turns each failure kind into text in the form of a Python exception message, which
// take_multiplier_failures hands back as strings.
const char* multiplier_failure_text(engine::MultiplierFailure failure) {
  switch (failure) {
    case engine::MultiplierFailure::missing_parameter:
      return "KeyError: 'rolling_volatility_halflife_multiplier'";
    case engine::MultiplierFailure::nan_window:
      return "ValueError: cannot convert float NaN to integer";
    case engine::MultiplierFailure::infinite_window:
      return "OverflowError: cannot convert float infinity to integer";
    case engine::MultiplierFailure::window_too_large:
      return "ValueError: window shape cannot be larger than input array shape";
    default:
      return "";
  }
}

}  // namespace

void bind_pairs_walk(py::module_& m) {
  // py::init<>() builds a WalkParams with whatever defaults the struct declares. Every field is
  // read-write, so callers set what they need after construction.
  py::class_<engine::WalkParams>(m, "WalkParams", "The numeric parameters of one run of the pairs walk.")
      .def(py::init<>())
      .def_readwrite("zscore_halflife_multiplier", &engine::WalkParams::zscore_halflife_multiplier)
      .def_readwrite("starting_sd_for_position_entry", &engine::WalkParams::starting_sd_for_position_entry)
      .def_readwrite("rolling_volatility_halflife_multiplier",
                     &engine::WalkParams::rolling_volatility_halflife_multiplier)
      .def_readwrite("has_rolling_volatility_halflife_multiplier",
                     &engine::WalkParams::has_rolling_volatility_halflife_multiplier)
      .def_readwrite("take_profit_std_multiplier", &engine::WalkParams::take_profit_std_multiplier)
      .def_readwrite("take_profit_sensitivity_at_entry", &engine::WalkParams::take_profit_sensitivity_at_entry)
      .def_readwrite("take_profit_sensitivity_at_adjustment",
                     &engine::WalkParams::take_profit_sensitivity_at_adjustment)
      .def_readwrite("stop_loss_std_multiplier", &engine::WalkParams::stop_loss_std_multiplier)
      .def_readwrite("stop_loss_sensitivity_at_entry", &engine::WalkParams::stop_loss_sensitivity_at_entry)
      .def_readwrite("stop_loss_sensitivity_at_adjustment", &engine::WalkParams::stop_loss_sensitivity_at_adjustment)
      .def_readwrite("time_stop_halflife_multiplier", &engine::WalkParams::time_stop_halflife_multiplier)
      .def_readwrite("time_stop_adjustment_sensitivity", &engine::WalkParams::time_stop_adjustment_sensitivity);

  // Records stay in the order they are added. extend, append and clear change the vector in place,
  // while record and columns only read it.
  py::class_<engine::TradeLog>(m, "TradeLog", "Closed trades, compactly, in closing order.")
      .def(py::init<>())
      .def("__len__", [](const engine::TradeLog& log) { return log.records.size(); })
      .def("clear", [](engine::TradeLog& log) { log.records.clear(); })
      // With the GIL held, as every call on a log but a walk's: a walk writes
      // a log of its own and hands its trades over here when it ends.
      .def(
          "extend",
          [](engine::TradeLog& log, const engine::TradeLog& other) {
            // std::vector::insert does not allow a range taken from the vector itself, so
            // extending a log by itself is refused up front.
            if (&log == &other) throw std::invalid_argument("a trade log cannot be extended by itself");
            log.records.insert(log.records.end(), other.records.begin(), other.records.end());
          },
          py::arg("other"), "Appends the records of another log, in their order.")
      .def(
          "append",
          [](engine::TradeLog& log, std::int64_t entry_time_ns, std::int64_t exit_time_ns, std::int64_t label,
             double trade_return, std::int32_t first, std::int32_t second, std::int64_t features_id) {
            // Only 0 and 1 pass, matching check_barrier's win and loss labels and fitting the int8
            // the label is stored in.
            if (label != 0 && label != 1) throw std::invalid_argument("trade_label must be 1 or 0");
            if (first < 0 || second < 0) throw std::invalid_argument("security indices must not be negative");
            // The initializer lists the values in a different order from the Python arguments:
            // trade_return and features_id come before the two indices, and the label comes last.
            log.records.push_back({entry_time_ns, exit_time_ns, trade_return, features_id, first, second,
                                   static_cast<std::int8_t>(label)});
          },
          py::arg("entry_time_ns"), py::arg("exit_time_ns"), py::arg("label"), py::arg("trade_return"),
          py::arg("first"), py::arg("second"), py::arg("features_id"))
      .def(
          "record",
          [](const engine::TradeLog& log, std::size_t i) {
            // i is a std::size_t, so a negative Python index does not convert and indexing from
            // the end is not offered. An index past the end raises IndexError.
            if (i >= log.records.size()) throw py::index_error("trade number out of range");
            const engine::TradeRecord& r = log.records[i];
            return py::make_tuple(r.entry_time_ns, r.exit_time_ns, static_cast<int>(r.label), r.trade_return,
                                  r.first, r.second, r.features_id);
          },
          py::arg("i"), "(entry_time_ns, exit_time_ns, label, trade_return, first, second, features_id)")
      .def(
          "columns",
          [](const engine::TradeLog& log) {
            // Builds seven arrays of the log's length, one per record field, keyed like the record
            // tuple. An empty log gives seven empty arrays.
            const auto& r = log.records;
            py::dict out;
            out["entry_time_ns"] = column<std::int64_t>(r, [](const auto& x) { return x.entry_time_ns; });
            out["exit_time_ns"] = column<std::int64_t>(r, [](const auto& x) { return x.exit_time_ns; });
            out["label"] = column<std::int64_t>(r, [](const auto& x) { return x.label; });
            out["trade_return"] = column<double>(r, [](const auto& x) { return x.trade_return; });
            out["first"] = column<std::int64_t>(r, [](const auto& x) { return x.first; });
            out["second"] = column<std::int64_t>(r, [](const auto& x) { return x.second; });
            out["features_id"] = column<std::int64_t>(r, [](const auto& x) { return x.features_id; });
            return out;
          },
          "Every record as numpy columns.");

  py::class_<engine::PairsWalk>(m, "PairsWalk",
                                "Per-pair state of the pairs factor and the walk that advances it.")
      .def(py::init([](std::size_t n_securities, std::vector<std::int64_t> position_index,
                       std::int64_t new_spread_update_interval, std::int64_t johansen_resampling_interval,
                       std::int64_t max_zscore_window, std::int64_t triple_barrier_update_interval,
                       std::int64_t min_zscore_window) {
             // The five interval settings go positionally into the engine's settings struct in the
             // order listed. min_zscore_window comes last and defaults to 30 from Python.
             return engine::PairsWalk(n_securities, std::move(position_index),
                                      {new_spread_update_interval, johansen_resampling_interval, max_zscore_window,
                                       triple_barrier_update_interval, min_zscore_window});
           }),
           py::arg("n_securities"), py::arg("position_index"), py::arg("new_spread_update_interval"),
           py::arg("johansen_resampling_interval"), py::arg("max_zscore_window"),
           py::arg("triple_barrier_update_interval"), py::arg("min_zscore_window") = 30)
      .def("reset", &engine::PairsWalk::reset, "Every pair flat, unestimated, without barrier or open trade.")
      .def(
          "walk",
          [](engine::PairsWalk& self, const engine::WalkParams& params, const DoubleArray& close,
             const DoubleArray& log_close, const Int64Array& times_ns, std::int64_t window, DoubleArray positions,
             engine::TradeLog& trades, const py::object& hooks, std::int64_t threads) {
            // Every argument is checked before the GIL is given up and before self.walk runs. A
            // bad thread count, shape or window therefore raises in Python without the walk being
            // started.
            const std::size_t thread_limit = thread_count(threads);
            const engine::PricePanel panel = panel_of(close, log_close);
            const auto times = as_span_1d(times_ns, "times_ns");
            if (window < 1) throw std::invalid_argument("size_of_rolling_windows must be at least 1");
            // positions is the transpose of the panels: 1000 bars of 5 securities need a 1000 x 5
            // array. It is a handle to the caller's array, accepted without conversion, so writes
            // through out land in that array. A read-only array makes mutable_data throw.
            if (positions.ndim() != 2 || static_cast<std::size_t>(positions.shape(0)) != panel.bars ||
                static_cast<std::size_t>(positions.shape(1)) != panel.securities) {
              throw std::invalid_argument("positions must be a bars x securities matrix");
            }
            std::span<double> out{positions.mutable_data(), panel.bars * panel.securities};
            // The hooks wrapper is built while the GIL is still held and is declared before the
            // guard. The guard's destructor therefore takes the GIL back before the wrapper and
            // the array handles are destroyed when the lambda ends.
            std::optional<PythonEntryHooks> python_hooks;
            // None means no hooks, and the engine gets a null pointer instead.
            if (!hooks.is_none()) python_hooks.emplace(hooks);
            GilReleased gil_released;
            // With hooks the walk stays on this thread (the engine's rule), and
            // the hooks take the GIL back for each call.
            self.walk(params, panel, times, static_cast<std::size_t>(window), out, trades,
                      python_hooks ? &*python_hooks : nullptr, thread_limit);
          },
          py::arg("params"), py::arg("close").noconvert(), py::arg("log_close").noconvert(),
          py::arg("times_ns").noconvert(), py::arg("window"), py::arg("positions").noconvert(), py::arg("trades"),
          py::arg("hooks"), py::kw_only(), py::arg("threads") = 1,
          "Walk every bar of the (securities x bars) panels; row i >= window of positions gets bar i's raw "
          "positions, decided on bars i - window .. i - 1. Without hooks the pairs run on up to `threads` "
          "threads, to the same result.")
      .def(
          "step",
          [](engine::PairsWalk& self, const engine::WalkParams& params, const DoubleArray& close,
             const DoubleArray& log_close, std::int64_t time_ns, engine::TradeLog& trades,
             const py::object& hooks, std::int64_t threads) {
            // As in walk, everything is checked and the hooks are wrapped with the GIL held,
            // before the engine is called.
            const std::size_t thread_limit = thread_count(threads);
            const engine::PricePanel panel = panel_of(close, log_close);
            std::optional<PythonEntryHooks> python_hooks;
            if (!hooks.is_none()) python_hooks.emplace(hooks);
            {
              // The inner scope ends the GilReleased before the result array is built, because
              // creating a numpy array needs the GIL.
              GilReleased gil_released;
              self.step(params, panel, time_ns, trades, python_hooks ? &*python_hooks : nullptr, thread_limit);
            }
            // The summed positions are copied out, so the returned array does not change on the
            // next step.
            return to_array(std::vector<double>(self.current_positions().begin(), self.current_positions().end()));
          },
          py::arg("params"), py::arg("close").noconvert(), py::arg("log_close").noconvert(), py::arg("time_ns"),
          py::arg("trades"), py::arg("hooks"), py::kw_only(), py::arg("threads") = 1,
          "One step of every pair on the whole panel as the window; returns the summed raw positions. Without "
          "hooks the pairs run on up to `threads` threads, to the same result.")
      .def_property_readonly("last_bar", &engine::PairsWalk::last_bar)
      .def_property_readonly("stepped", &engine::PairsWalk::stepped)
      .def_property_readonly("n_securities", &engine::PairsWalk::n_securities)
      .def_property_readonly(
          "current_positions",
          [](const engine::PairsWalk& self) {
            // Returns the same kind of copy that step returns: a snapshot of the summed raw
            // positions as they stand now.
            return to_array(std::vector<double>(self.current_positions().begin(), self.current_positions().end()));
          })
      .def_property_readonly("pairs",
                             [](const engine::PairsWalk& self) {
                               py::list out;
                               // Builds one (first, second) tuple per pair, in the order of
                               // pairs(), which is the same order as pair_state's columns.
                               for (const auto& p : self.pairs()) out.append(py::make_tuple(p.first, p.second));
                               return out;
                             })
      .def(
          "pair_state",
          [](const engine::PairsWalk& self) {
            // Each key holds one numpy array with an entry per pair. The barrier fields are
            // flattened out of each pair's Barrier, and bool fields come out as numpy bool arrays.
            const auto p = self.pairs();
            py::dict out;
            out["hedge_ratio_1"] = column<double>(p, [](const auto& x) { return x.hedge_ratio_1; });
            out["hedge_ratio_2"] = column<double>(p, [](const auto& x) { return x.hedge_ratio_2; });
            out["is_cointegrated"] = column<bool>(p, [](const auto& x) { return x.is_cointegrated; });
            // The key is halflife, although the field is halflife_bars.
            out["halflife"] = column<std::int64_t>(p, [](const auto& x) { return x.halflife_bars; });
            out["spread_position"] = column<std::int64_t>(p, [](const auto& x) { return x.spread_position; });
            out["reestimation_countdown"] =
                column<std::int64_t>(p, [](const auto& x) { return x.reestimation_countdown; });
            out["take_profit"] = column<double>(p, [](const auto& x) { return x.barrier.take_profit; });
            out["stop_loss"] = column<double>(p, [](const auto& x) { return x.barrier.stop_loss; });
            out["time_stop"] = column<double>(p, [](const auto& x) { return x.barrier.time_stop; });
            out["entry_value"] = column<double>(p, [](const auto& x) { return x.barrier.entry_value; });
            out["entry_std"] = column<double>(p, [](const auto& x) { return x.barrier.entry_std; });
            out["barrier_adjustment_countdown"] =
                column<std::int64_t>(p, [](const auto& x) { return x.barrier.adjustment_countdown; });
            out["vetoed"] = column<bool>(p, [](const auto& x) { return x.vetoed; });
            out["has_open_trade"] = column<bool>(p, [](const auto& x) { return x.has_open_trade; });
            out["open_entry_time_ns"] = column<std::int64_t>(p, [](const auto& x) { return x.open_entry_time_ns; });
            out["open_features_id"] = column<std::int64_t>(p, [](const auto& x) { return x.open_features_id; });
            return out;
          },
          "Every pair's state as numpy columns, in pair order.")
      .def(
          "take_multiplier_failures",
          [](engine::PairsWalk& self) {
            // Produces one message string per failure, in the order the engine returns them.
            py::list out;
            for (auto failure : self.take_multiplier_failures()) out.append(multiplier_failure_text(failure));
            return out;
          },
          "Messages of the volatility-multiplier failures since the last call (each gave a multiplier of 0).");
}

}  // namespace tarnwick::bindings
