#include "tarnwick/pairs_walk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "tarnwick/halflife.hpp"

namespace tarnwick::engine {
namespace {

constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();  // NaT

void check_panel(const PricePanel& panel) {
  const std::size_t cells = panel.securities * panel.bars;
  if (panel.close.size() != cells || panel.log_close.size() != cells) {
    throw std::invalid_argument("close and log-close panels must hold securities x bars values");
  }
}

}  // namespace

PairsWalk::PairsWalk(std::size_t n_securities, std::vector<std::int64_t> position_index, WalkConstants constants)
    : n_securities_(n_securities), position_index_(std::move(position_index)), constants_(constants) {
  if (position_index_.size() != n_securities_) {
    throw std::invalid_argument("position_index must hold one index per security");
  }
  for (std::int64_t index : position_index_) {
    if (index < 0 || static_cast<std::size_t>(index) >= n_securities_) {
      throw std::invalid_argument("position index " + std::to_string(index) + " is outside the securities");
    }
  }
  if (constants_.johansen_resampling_interval < 1) {
    throw std::invalid_argument("johansen_resampling_interval must be at least 1");
  }
  if (n_securities_ > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("too many securities");
  }
  pairs_.reserve(n_securities_ * (n_securities_ > 0 ? n_securities_ - 1 : 0) / 2);
  for (std::size_t i = 0; i < n_securities_; ++i) {
    for (std::size_t j = i + 1; j < n_securities_; ++j) {
      PairState pair;
      pair.first = i;
      pair.second = j;
      pairs_.push_back(pair);
    }
  }
  positions_.assign(n_securities_, 0.0);
  rolling_std_.resize(pairs_.size());
  rolling_johansen_.resize(pairs_.size());
  spread_rows_.resize(pairs_.size());
  reset();
}

void PairsWalk::reset() {
  for (PairState& pair : pairs_) {
    const std::size_t first = pair.first, second = pair.second;
    pair = PairState{};
    pair.first = first;
    pair.second = second;
    pair.open_entry_time_ns = kNoTime;
  }
  ++epoch_;
}

std::vector<MultiplierFailure> PairsWalk::take_multiplier_failures() {
  std::vector<MultiplierFailure> out;
  out.swap(multiplier_failures_);
  return out;
}

void PairsWalk::prepare(std::size_t window_rows) {
  if (window_rows < 1) throw std::invalid_argument("size_of_rolling_windows must be at least 1");
  spread_scratch_.resize(window_rows);
  johansen_.reserve(window_rows);
  stepped_ = false;
  ++epoch_;  // a new call's rows are not comparable with the last one's
}

void PairsWalk::walk(const WalkParams& params, const PricePanel& panel, std::span<const std::int64_t> times_ns,
                     std::size_t window, std::span<double> positions_out, TradeLog& trades, EntryHooks* hooks) {
  if (panel.securities != n_securities_) throw std::invalid_argument("panel securities do not match the walk");
  check_panel(panel);
  if (times_ns.size() != panel.bars) throw std::invalid_argument("one bar time per bar is required");
  if (positions_out.size() != panel.bars * n_securities_) {
    throw std::invalid_argument("the positions matrix must have one row per bar and one column per security");
  }
  prepare(window);
  for (RollingJohansen& rolling : rolling_johansen_) rolling.reset();  // new bars
  log_close_images_.resize(n_securities_);
  for (std::size_t s = 0; s < n_securities_; ++s) {
    log_close_images_[s].assign(panel.log_close.subspan(s * panel.bars, panel.bars));
  }
  walking_ = true;
  last_bar_ = -1;
  for (std::size_t bar = 0; bar < panel.bars; ++bar) {
    last_bar_ = static_cast<std::int64_t>(bar);
    if (bar < window) continue;
    step_window(params, panel, bar - window, window, last_bar_, times_ns[bar], trades, hooks);
    std::copy(positions_.begin(), positions_.end(), positions_out.begin() + bar * n_securities_);
  }
}

std::span<const double> PairsWalk::step(const WalkParams& params, const PricePanel& panel, std::int64_t time_ns,
                                        TradeLog& trades, EntryHooks* hooks) {
  if (panel.securities != n_securities_) throw std::invalid_argument("panel securities do not match the walk");
  check_panel(panel);
  prepare(panel.bars);
  walking_ = false;
  step_window(params, panel, 0, panel.bars, -1, time_ns, trades, hooks);
  return positions_;
}

void PairsWalk::step_window(const WalkParams& params, const PricePanel& panel, std::size_t window_start,
                            std::size_t window_rows, std::int64_t bar, std::int64_t time_ns, TradeLog& trades,
                            EntryHooks* hooks) {
  std::fill(positions_.begin(), positions_.end(), 0.0);
  stepped_ = true;
  for (std::size_t p = 0; p < pairs_.size(); ++p) {
    step_pair(p, params, panel, window_start, window_rows, bar, time_ns, trades, hooks);
  }
}

void PairsWalk::fill_spread(const PairState& pair, std::size_t from, std::size_t to) {
  for (std::size_t r = from; r < to; ++r) {
    spread_[r] = pair.hedge_ratio_1 * log_1_[r] + pair.hedge_ratio_2 * log_2_[r];
  }
}

void PairsWalk::ensure_spread(const PairState& pair, std::size_t from) {
  fill_spread(pair, from, spread_from_);
  spread_from_ = std::min(spread_from_, from);
  if (current_spread_rows_ != nullptr) current_spread_rows_->valid_from = spread_offset_ + spread_from_;
}

void PairsWalk::attach_spread(std::size_t pair_index, const PairState& pair, std::size_t window_start,
                              std::size_t rows) {
  SpreadRows& cache = spread_rows_[pair_index];
  current_spread_rows_ = &cache;
  if (cache.values.size() < 2 * rows) {
    cache.values.assign(2 * rows, 0.0);
    cache.epoch = 0;  // nothing kept
  }
  // Kept: rows of this walk that reach into the window and stop inside it.
  const std::size_t valid_begin = cache.first_row + cache.valid_from, valid_end = cache.first_row + cache.valid_to;
  const bool kept = cache.epoch == epoch_ && cache.valid_from < cache.valid_to && cache.first_row <= window_start &&
                    valid_end >= window_start && valid_end <= window_start + rows;
  if (!kept) {
    cache.first_row = window_start;
    cache.valid_from = cache.valid_to = rows;
    cache.epoch = epoch_;
  } else if (window_start + rows > cache.first_row + cache.values.size()) {
    // Slide the kept rows inside the window back to the front.
    const std::size_t keep_from = std::max(valid_begin, window_start);
    std::copy(cache.values.begin() + static_cast<std::ptrdiff_t>(keep_from - cache.first_row),
              cache.values.begin() + static_cast<std::ptrdiff_t>(valid_end - cache.first_row),
              cache.values.begin() + static_cast<std::ptrdiff_t>(keep_from - window_start));
    cache.first_row = window_start;
    cache.valid_from = keep_from - window_start;
    cache.valid_to = valid_end - window_start;
  }
  spread_offset_ = window_start - cache.first_row;
  spread_ = std::span<double>(cache.values).subspan(spread_offset_, rows);
  const std::size_t kept_from = std::max(cache.valid_from, spread_offset_) - spread_offset_;
  const std::size_t kept_to = cache.valid_to - spread_offset_;
  fill_spread(pair, kept_to, rows);  // the bars that joined the window since
  spread_from_ = kept_from;
  cache.valid_from = spread_offset_ + kept_from;
  cache.valid_to = spread_offset_ + rows;
}

void PairsWalk::forget_spread(std::size_t rows) {
  spread_from_ = rows;
  if (current_spread_rows_ != nullptr) {
    current_spread_rows_->valid_from = current_spread_rows_->valid_to = spread_offset_ + rows;
  }
}

double PairsWalk::multiplier(std::size_t pair_index, const PairState& pair, const WalkParams& params,
                             std::size_t window_start) {
  const VolatilityWindow window =
      volatility_window(spread_.size(), params.rolling_volatility_halflife_multiplier,
                        params.has_rolling_volatility_halflife_multiplier, pair.halflife_bars);
  if (window.failure != MultiplierFailure::none) {
    multiplier_failures_.push_back(window.failure);
    return 0.0;
  }
  RollingStdCache& cache = rolling_std_[pair_index];
  const std::size_t count = spread_.size() - window.rows + 1;
  std::size_t reusable = 0;
  if (cache.epoch == epoch_ && cache.rows == window.rows && cache.spread_rows == spread_.size() &&
      cache.hedge_ratio_1 == pair.hedge_ratio_1 && cache.hedge_ratio_2 == pair.hedge_ratio_2 &&
      window_start >= cache.window_start && window_start - cache.window_start < count) {
    const std::size_t shift = window_start - cache.window_start;
    std::copy(cache.values.begin() + static_cast<std::ptrdiff_t>(shift), cache.values.end(), cache.values.begin());
    reusable = count - shift;
  }
  cache.values.resize(count);
  rolling_population_std(spread_, window.rows, cache.values, reusable);
  cache.epoch = epoch_;
  cache.window_start = window_start;
  cache.rows = window.rows;
  cache.spread_rows = spread_.size();
  cache.hedge_ratio_1 = pair.hedge_ratio_1;
  cache.hedge_ratio_2 = pair.hedge_ratio_2;
  return multiplier_of_rolling_std(cache.values);
}

void PairsWalk::step_pair(std::size_t pair_index, const WalkParams& params, const PricePanel& panel,
                          std::size_t window_start, std::size_t window_rows, std::int64_t bar,
                          std::int64_t time_ns, TradeLog& trades, EntryHooks* hooks) {
  PairState& pair = pairs_[pair_index];
  const std::size_t rows = window_rows;
  log_1_ = panel.log_close.subspan(pair.first * panel.bars + window_start, rows);
  log_2_ = panel.log_close.subspan(pair.second * panel.bars + window_start, rows);
  if (walking_) {
    attach_spread(pair_index, pair, window_start, rows);
  } else {
    current_spread_rows_ = nullptr;
    spread_ = spread_scratch_;
    spread_from_ = rows;
  }

  // Re-estimate a flat pair whose countdown ran out; otherwise carry the
  // hedge ratios and half-life over and count down (also while in position).
  if (pair.spread_position == 0 && pair.reestimation_countdown <= 0) {
    const std::int64_t step = constants_.johansen_resampling_interval;
    // The same answer either way: a function of the window alone.
    const JohansenResult johansen =
        walking_ ? rolling_johansen_[pair_index].estimate(
                       log_close_images_[pair.first], log_close_images_[pair.second],
                       panel.log_close.subspan(pair.first * panel.bars, panel.bars),
                       panel.log_close.subspan(pair.second * panel.bars, panel.bars), window_start, rows, step,
                       johansen_)
                 : johansen_of_window(log_1_, log_2_, step, johansen_);
    pair.is_cointegrated = johansen.is_cointegrated;
    pair.hedge_ratio_1 = johansen.hedge_ratio_1;
    pair.hedge_ratio_2 = johansen.hedge_ratio_2;
    forget_spread(rows);  // new hedge ratios
    // Only a cointegrated pair's half-life reads the spread.
    if (pair.is_cointegrated) ensure_spread(pair, 0);
    pair.halflife_bars = half_life_bars(johansen.is_cointegrated, spread_, static_cast<std::int64_t>(rows));
    pair.reestimation_countdown = constants_.new_spread_update_interval;
  } else {
    pair.reestimation_countdown -= 1;
  }

  const std::size_t zscore_rows =
      zscore_window(params.zscore_halflife_multiplier, pair.halflife_bars, constants_.min_zscore_window,
                    constants_.max_zscore_window, pair.is_cointegrated);
  ensure_spread(pair, zscore_rows == 0 ? rows - 1 : rows - std::min(zscore_rows, rows));
  const ZScore z = newest_zscore(spread_, zscore_rows);

  if (std::fabs(z.zscore) > params.starting_sd_for_position_entry && pair.spread_position == 0) {
    // Entry: features and the classifier's verdict come before any change.
    EntryVerdict verdict;
    if (hooks != nullptr) {
      verdict = hooks->on_entry(
          {pair.first, pair.second, bar, window_start, rows, pair.hedge_ratio_1, pair.hedge_ratio_2});
    }
    if (!verdict.take) pair.vetoed = true;
    pair.spread_position = z.zscore > 0.0 ? -1 : (z.zscore < 0.0 ? 1 : 0);
    ensure_spread(pair, 0);
    const double volatility = multiplier(pair_index, pair, params, window_start);
    set_barrier(pair.barrier, pair.spread_position, z.current_value, z.window_std, pair.halflife_bars, volatility,
                {params.take_profit_std_multiplier, params.take_profit_sensitivity_at_entry,
                 params.stop_loss_std_multiplier, params.stop_loss_sensitivity_at_entry},
                params.time_stop_halflife_multiplier);
    if (!pair.vetoed) {
      pair.has_open_trade = true;
      pair.open_entry_time_ns = time_ns;
      pair.open_features_id = verdict.features_id;
    }
  } else if (pair.spread_position != 0) {
    // Holding: re-derive the levels when due, run the time stop down, test.
    if (pair.barrier.adjustment_countdown <= 0) {
      ensure_spread(pair, 0);
      const double volatility = multiplier(pair_index, pair, params, window_start);
      readjust_barrier(pair.barrier, pair.spread_position, volatility,
                       {params.take_profit_std_multiplier, params.take_profit_sensitivity_at_adjustment,
                        params.stop_loss_std_multiplier, params.stop_loss_sensitivity_at_adjustment},
                       constants_.triple_barrier_update_interval);
    } else {
      pair.barrier.adjustment_countdown -= 1;
    }
    pair.barrier.time_stop = pair.barrier.time_stop - params.time_stop_adjustment_sensitivity;

    const Crossing crossing = check_barrier(pair.barrier, pair.spread_position, z.current_value);
    pair.spread_position = crossing.position;
    if (crossing.label >= 0) {
      if (pair.vetoed) {
        pair.vetoed = false;
      } else {
        TradeRecord record;
        record.entry_time_ns = pair.open_entry_time_ns;
        record.exit_time_ns = time_ns;
        record.trade_return = crossing.trade_return;
        record.features_id = pair.open_features_id;
        record.first = static_cast<std::int32_t>(pair.first);
        record.second = static_cast<std::int32_t>(pair.second);
        record.label = static_cast<std::int8_t>(crossing.label);
        trades.records.push_back(record);
        pair.has_open_trade = false;
      }
    }
  }

  const std::int64_t effective = pair.vetoed ? 0 : pair.spread_position;
  if (effective != 0) {
    const double p = static_cast<double>(effective);
    const std::size_t newest = window_start + rows - 1;
    const double close_1 = panel.close[pair.first * panel.bars + newest];
    const double close_2 = panel.close[pair.second * panel.bars + newest];
    positions_[static_cast<std::size_t>(position_index_[pair.first])] += p * pair.hedge_ratio_1 * close_2;
    positions_[static_cast<std::size_t>(position_index_[pair.second])] += p * pair.hedge_ratio_2 * close_1;
  }
}

}  // namespace tarnwick::engine
