// The rolling-window walk of the pairs factor: per bar and per pair the
// re-estimation schedule (Johansen hedge ratios, half-life), the z-score,
// the spread-position state machine with its triple barrier, the summed raw
// positions and the closed-trade log. The per-pair state persists between
// calls so a live step continues where the last walk stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "tarnwick/barrier.hpp"
#include "tarnwick/coint.hpp"
#include "tarnwick/rolling_johansen.hpp"
#include "tarnwick/spread_signal.hpp"

namespace tarnwick::engine {

// The numeric search parameters of one run (the window size travels apart).
struct WalkParams {
  double zscore_halflife_multiplier = 0.0;
  double starting_sd_for_position_entry = 0.0;
  double rolling_volatility_halflife_multiplier = 0.0;
  // A run without this key still trades: the multiplier fails softly to 0.0.
  bool has_rolling_volatility_halflife_multiplier = true;
  double take_profit_std_multiplier = 0.0;
  double take_profit_sensitivity_at_entry = 0.0;
  double take_profit_sensitivity_at_adjustment = 0.0;
  double stop_loss_std_multiplier = 0.0;
  double stop_loss_sensitivity_at_entry = 0.0;
  double stop_loss_sensitivity_at_adjustment = 0.0;
  double time_stop_halflife_multiplier = 0.0;
  double time_stop_adjustment_sensitivity = 0.0;
};

// The factor's bar-count constants (bars per trading day and window bounds).
struct WalkConstants {
  std::int64_t new_spread_update_interval = 1;
  std::int64_t johansen_resampling_interval = 1;
  std::int64_t max_zscore_window = 0;
  std::int64_t triple_barrier_update_interval = 1;
  std::int64_t min_zscore_window = 30;
};

struct PairState {
  std::size_t first = 0;  // security indices, first < second
  std::size_t second = 0;
  double hedge_ratio_1 = 0.0;
  double hedge_ratio_2 = 0.0;
  bool is_cointegrated = false;
  std::int64_t halflife_bars = 0;
  std::int64_t spread_position = 0;  // +1 long spread, -1 short, 0 flat
  std::int64_t reestimation_countdown = 0;
  Barrier barrier;
  bool vetoed = false;  // a classifier-vetoed position runs without securities positions
  // The open trade's entry fields.
  bool has_open_trade = false;
  std::int64_t open_entry_time_ns = 0;
  std::int64_t open_features_id = -1;
};

struct TradeRecord {
  std::int64_t entry_time_ns = 0;
  std::int64_t exit_time_ns = 0;
  double trade_return = 0.0;
  std::int64_t features_id = -1;  // -1: no features were computed at the entry
  std::int32_t first = 0;
  std::int32_t second = 0;
  std::int8_t label = 0;
};

// Closed trades in the order they closed; its index is the running number.
class TradeLog {
 public:
  std::vector<TradeRecord> records;
};

// The request handed to the entry hooks at a candidate entry, before any
// state of the pair changes for that entry.
struct EntryRequest {
  std::size_t first = 0;
  std::size_t second = 0;
  std::int64_t bar = -1;  // bar index in a walk, -1 in a live step
  std::size_t window_start = 0;  // rows of the caller's window source
  std::size_t window_rows = 0;
  double hedge_ratio_1 = 0.0;
  double hedge_ratio_2 = 0.0;
};

struct EntryVerdict {
  std::int64_t features_id = -1;
  bool take = true;
};

// Feature computation and classifier gate at entries (Python-backed in the
// bindings). May throw; the walk then stops at that bar.
class EntryHooks {
 public:
  virtual ~EntryHooks() = default;
  virtual EntryVerdict on_entry(const EntryRequest& request) = 0;
};

// Closes and log closes of S securities over B bars, security-major: row s
// holds the B values of security s, oldest first.
struct PricePanel {
  std::span<const double> close;
  std::span<const double> log_close;
  std::size_t securities = 0;
  std::size_t bars = 0;
};

class PairsWalk {
 public:
  // position_index[s]: where security s adds its raw position.
  PairsWalk(std::size_t n_securities, std::vector<std::int64_t> position_index, WalkConstants constants);

  // Every pair flat, unestimated, without barrier or open trade.
  void reset();

  // Bars 0 .. B-1 of the panel; for every bar i >= window the pairs step on
  // bars i - window .. i - 1 and row i of positions_out (B x S, row-major) is
  // written. Rows below `window` are left alone.
  //
  // Without hooks the pairs are split over up to `threads` threads (each pair
  // depends on its own state only); positions are still added up pair by
  // pair in pair order, trades and failures kept in bar-then-pair order, so
  // any thread count gives the same bits. With hooks the walk runs on the
  // calling thread: the hooks see the entries in bar-then-pair order.
  void walk(const WalkParams& params, const PricePanel& panel, std::span<const std::int64_t> times_ns,
            std::size_t window, std::span<double> positions_out, TradeLog& trades, EntryHooks* hooks,
            std::size_t threads = 1);

  // One step on the whole panel as the window (its B bars, newest last),
  // trades stamped with time_ns. Returns the summed raw positions.
  std::span<const double> step(const WalkParams& params, const PricePanel& panel, std::int64_t time_ns,
                               TradeLog& trades, EntryHooks* hooks, std::size_t threads = 1);

  // Bar index of the bar the last walk reached (the failing bar after an
  // exception), -1 before any.
  std::int64_t last_bar() const { return last_bar_; }
  // Whether the last walk or step stepped any pair-bar (and so replaced the
  // current positions).
  bool stepped() const { return stepped_; }
  std::span<const double> current_positions() const { return positions_; }
  std::span<const PairState> pairs() const { return pairs_; }
  std::size_t n_securities() const { return n_securities_; }
  // Soft failures of the volatility multiplier since the last call of
  // take_multiplier_failures (the factor reports them on stderr).
  std::vector<MultiplierFailure> take_multiplier_failures();

 private:
  // A pair's spread by bar over one walk: the same hedge ratios give the same
  // values, so rows computed at one bar serve the next ones until the pair
  // is re-estimated. Rows first_row + [valid_from, valid_to) are computed.
  struct SpreadRows {
    std::vector<double> values;  // room for two windows; slid back when full
    std::size_t first_row = 0;
    std::size_t valid_from = 0, valid_to = 0;
    std::uint64_t epoch = 0;
  };

  // What one pair adds to the summed positions at one bar.
  struct Contribution {
    double to_first = 0.0, to_second = 0.0;
    std::uint32_t at_first = 0, at_second = 0;  // position indices
    std::uint32_t bar = 0;                      // in the batch
  };

  // A run of consecutive pairs stepped together (on one thread at a time):
  // the scratch of the pair being stepped, and what the lane's pairs produced
  // bar by bar over the bars of one batch, to be merged in pair order.
  // Cache-line aligned: lanes stepped on different threads write their own
  // fields only.
  struct alignas(64) Lane {
    std::size_t first_pair = 0, end_pair = 0;
    // The spread of the pair being stepped over its window, filled from
    // spread_from on (only the rows a step needs): a view of the pair's
    // SpreadRows in a walk, of spread_scratch in a live step.
    std::span<double> spread;
    std::size_t spread_from = 0;
    std::vector<double> spread_scratch;
    SpreadRows* spread_rows = nullptr;
    std::size_t spread_offset = 0;  // of the window in spread_rows
    std::span<const double> log_1, log_2;
    JohansenWorkspace johansen;

    // Outputs of the batch's bars, each tagged with its bar in the batch.
    std::size_t bar = 0;  // the bar being stepped; where the lane stopped on error
    std::vector<Contribution> contributions;
    std::vector<TradeRecord> trades;
    std::vector<std::uint32_t> trade_bars;
    std::vector<MultiplierFailure> failures;
    std::vector<std::uint32_t> failure_bars;
    std::exception_ptr error;  // the lane stopped at `bar`
    double seconds = 0.0;  // the last batch's stepping time
  };

  // One bar to step: the window's rows of the panel, the bar's index (-1 in a
  // live step) and the time stamped on trades that close.
  struct BarToStep {
    std::size_t window_start = 0, window_rows = 0;
    std::int64_t bar = -1;
    std::int64_t time_ns = 0;
  };

  // Steps every pair on each bar of the batch, then adds up the positions
  // bar by bar and appends the trades and failures, in pair order; writes
  // row `bar` of positions_out after each bar when it is not empty.
  void step_bars(const WalkParams& params, const PricePanel& panel, std::span<const BarToStep> bars,
                 std::span<double> positions_out, TradeLog& trades, EntryHooks* hooks);
  void step_lane(Lane& lane, const WalkParams& params, const PricePanel& panel, std::span<const BarToStep> bars,
                 EntryHooks* hooks);
  void split_into_lanes(std::size_t lanes, std::size_t window_rows);
  void step_pair(Lane& lane, std::size_t pair_index, const WalkParams& params, const PricePanel& panel,
                 const BarToStep& at, EntryHooks* hooks);
  double multiplier(Lane& lane, std::size_t pair_index, const PairState& pair, const WalkParams& params,
                    std::size_t window_start);
  void ensure_spread(Lane& lane, const PairState& pair, std::size_t from);
  // Writes the lane's spread rows [from, to): the one formula for kept and
  // fresh rows, which must agree bit for bit.
  static void fill_spread(Lane& lane, const PairState& pair, std::size_t from, std::size_t to);
  void prepare(std::size_t window_rows, std::size_t threads, EntryHooks* hooks);
  void attach_spread(Lane& lane, std::size_t pair_index, const PairState& pair, std::size_t window_start,
                     std::size_t rows);
  static void forget_spread(Lane& lane, std::size_t rows);

  std::size_t n_securities_;
  std::vector<std::int64_t> position_index_;
  WalkConstants constants_;
  std::vector<PairState> pairs_;
  std::vector<double> positions_;
  std::int64_t last_bar_ = -1;
  bool stepped_ = false;
  std::vector<MultiplierFailure> multiplier_failures_;
  std::vector<Lane> lanes_;
  std::vector<std::size_t> lane_order_;  // the order threads claim the lanes in
  std::vector<double> batch_sums_;        // the summed positions of a batch, bar by bar
  struct Tagged {
    std::uint32_t bar = 0, lane = 0;
    std::size_t index = 0;
  };
  std::vector<Tagged> merge_order_;
  std::size_t threads_ = 1;

  std::vector<SpreadRows> spread_rows_;
  // Per pair, the running sums of its Johansen windows over one walk's bars;
  // a live step reads its one window alone (johansen_of_window), to the same answer.
  std::vector<RollingJohansen> rolling_johansen_;
  std::vector<FixedPointSeries> log_close_images_;  // per security, for the walk's bars
  bool walking_ = false;

  // Rolling stds of the volatility multiplier, per pair. While a pair holds
  // a position its hedge ratios and half-life are frozen, so the std of the
  // same bars is the same number at every adjustment: only windows over new
  // bars are computed. Valid within one walk (epoch) for one key.
  struct RollingStdCache {
    std::vector<double> values;
    std::uint64_t epoch = 0;
    std::size_t window_start = 0;  // bar of values[0]'s first row
    std::size_t rows = 0;
    std::size_t spread_rows = 0;
    double hedge_ratio_1 = 0.0;
    double hedge_ratio_2 = 0.0;
  };
  std::vector<RollingStdCache> rolling_std_;
  std::uint64_t epoch_ = 0;
};

}  // namespace tarnwick::engine
