/*
 * Walks every unordered pair of securities bar by bar through a rolling window of log closes: a
 * flat pair whose countdown has run out is re-estimated by a Johansen test and half-life, a
 * z-score of its spread opens a position, and a triple barrier later closes it into a trade
 * record. Pairs are split into lanes of consecutive pairs that threads step in parallel over a
 * batch of bars; each lane keeps its own contributions, trades and failures tagged with the batch
 * bar. step_bars then merges them in lane order, which is pair order, so sums and logs match one
 * thread stepping every pair. Per-pair spread and rolling-std caches are reused across bars only
 * while their epoch equals epoch_, which reset and prepare bump. walk runs a whole panel; step
 * treats the whole panel as one window and returns the summed positions.
 */
#include "tarnwick/pairs_walk.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "tarnwick/halflife.hpp"
#include "tarnwick/thread_pool.hpp"

namespace tarnwick::engine {
namespace {

constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();  // NaT

// Both panels are security-major, security s at offset s * bars; step_pair and walk slice them on
// that layout.
void check_panel(const PricePanel& panel) {
  const std::size_t cells = panel.securities * panel.bars;
  if (panel.close.size() != cells || panel.log_close.size() != cells) {
    throw std::invalid_argument("close and log-close panels must hold securities x bars values");
  }
}

}  // namespace

// Pairs are numbered i < j in row order, so with 4 securities pair 0 is (0, 1), pair 2 is (0, 3)
// and pair 5 is (2, 3); the per-pair caches share that numbering.
PairsWalk::PairsWalk(std::size_t n_securities, std::vector<std::int64_t> position_index, WalkConstants constants)
    : n_securities_(n_securities), position_index_(std::move(position_index)), constants_(constants) {
  // Several securities may share a column: their contributions simply add in that cell.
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
  // Trade records store the two security indices as int32, so larger counts could not be
  // represented.
  if (n_securities_ > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("too many securities");
  }
  // n (n - 1) / 2 pairs; the ternary keeps n = 0 from wrapping n - 1 round.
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
  // Puts each pair flat with no open trade; the caches sized above are filled lazily per pair.
  reset();
}

// Keeps only each pair's security indices; hedge ratios, countdowns, barrier and position all
// return to their defaults.
void PairsWalk::reset() {
  for (PairState& pair : pairs_) {
    const std::size_t first = pair.first, second = pair.second;
    pair = PairState{};
    pair.first = first;
    pair.second = second;
    pair.open_entry_time_ns = kNoTime;
  }
  // Bumping the epoch makes every spread and rolling-std cache look stale on its next use, since
  // they compare against epoch_.
  ++epoch_;
}

// Swapping hands over the collected failures and leaves the member empty for the next walk.
std::vector<MultiplierFailure> PairsWalk::take_multiplier_failures() {
  std::vector<MultiplierFailure> out;
  out.swap(multiplier_failures_);
  return out;
}

void PairsWalk::prepare(std::size_t window_rows, std::size_t threads, EntryHooks* hooks) {
  if (window_rows < 1) throw std::invalid_argument("size_of_rolling_windows must be at least 1");
  // With hooks, one thread steps every pair in a single lane, so on_entry calls arrive in
  // bar-then-pair order.
  threads_ = hooks != nullptr ? 1 : std::max<std::size_t>(1, threads);
  // Many lanes per thread: pairs differ in cost (a cointegrated pair's
  // half-life and volatility windows cost more than a flat pair's test) and
  // threads in speed (a shared machine), so lanes are claimed as threads
  // come free; the merge's cost grows with the lanes.
  split_into_lanes(threads_ == 1 ? 1 : std::min(pairs_.size(), threads_ * 16), window_rows);
  stepped_ = false;
  ++epoch_;  // a new call's rows are not comparable with the last one's
}

// With no pairs, min gives 0 lanes; the max keeps one empty lane so the parallel loop and merge
// still run.
void PairsWalk::split_into_lanes(std::size_t lanes, std::size_t window_rows) {
  lanes = std::max<std::size_t>(1, lanes);
  if (lanes_.size() != lanes) lanes_.resize(lanes);
  lane_order_.resize(lanes);
  for (std::size_t l = 0; l < lanes; ++l) lane_order_[l] = l;
  for (std::size_t l = 0; l < lanes; ++l) {
    Lane& lane = lanes_[l];
    // Integer division gives contiguous, nearly equal ranges: 10 pairs in 3 lanes become [0, 3),
    // [3, 6) and [6, 10).
    lane.first_pair = pairs_.size() * l / lanes;
    lane.end_pair = pairs_.size() * (l + 1) / lanes;
    lane.spread_scratch.resize(window_rows);
    lane.johansen.reserve(window_rows);
  }
}

void PairsWalk::walk(const WalkParams& params, const PricePanel& panel, std::span<const std::int64_t> times_ns,
                     std::size_t window, std::span<double> positions_out, TradeLog& trades, EntryHooks* hooks,
                     std::size_t threads) {
  if (panel.securities != n_securities_) throw std::invalid_argument("panel securities do not match the walk");
  check_panel(panel);
  if (times_ns.size() != panel.bars) throw std::invalid_argument("one bar time per bar is required");
  if (positions_out.size() != panel.bars * n_securities_) {
    throw std::invalid_argument("the positions matrix must have one row per bar and one column per security");
  }
  prepare(window, threads, hooks);
  // Rolling Johansen state belongs to the previous panel's bars, so it is dropped before any
  // estimate.
  for (RollingJohansen& rolling : rolling_johansen_) rolling.reset();  // new bars
  // A copy of each security's log closes; the rolling Johansen estimate receives these alongside
  // the panel slices.
  log_close_images_.resize(n_securities_);
  for (std::size_t s = 0; s < n_securities_; ++s) {
    log_close_images_[s].assign(panel.log_close.subspan(s * panel.bars, panel.bars));
  }
  walking_ = true;
  last_bar_ = static_cast<std::int64_t>(std::min(window, panel.bars)) - 1;  // the bars skipped
  // Bars in batches: a batch's outputs are kept until it is merged, so its
  // length bounds their memory (32 bytes a pair in position at a bar: at
  // most 8 MB), and every batch waits for its slowest lane.
  const std::size_t batch =
      std::clamp<std::size_t>((std::size_t{1} << 18) / std::max<std::size_t>(1, pairs_.size()), 1, 4096);
  std::vector<BarToStep> bars;
  // Bars before window are never stepped; their positions rows are left as the caller passed them.
  for (std::size_t first = window; first < panel.bars; first += batch) {
    bars.clear();
    for (std::size_t bar = first; bar < std::min(panel.bars, first + batch); ++bar) {
      // The bar's window is the window rows just before it, window_start = bar - window, so bar
      // 100 with window 60 reads rows 40 to 99 and its positions go into row 100.
      bars.push_back({bar - window, window, static_cast<std::int64_t>(bar), times_ns[bar]});
    }
    step_bars(params, panel, bars, positions_out, trades, hooks);
  }
}

std::span<const double> PairsWalk::step(const WalkParams& params, const PricePanel& panel, std::int64_t time_ns,
                                        TradeLog& trades, EntryHooks* hooks, std::size_t threads) {
  if (panel.securities != n_securities_) throw std::invalid_argument("panel securities do not match the walk");
  check_panel(panel);
  // The whole panel is the window, so its length sizes the lanes' scratch spread.
  prepare(panel.bars, threads, hooks);
  walking_ = false;
  // Bar -1 and an empty positions span: only positions_ is updated, with no row written.
  const BarToStep bar{0, panel.bars, -1, time_ns};
  step_bars(params, panel, std::span<const BarToStep>(&bar, 1), {}, trades, hooks);
  return positions_;
}

// Outputs are tagged with lane.bar, the index within this batch, which step_bars uses to place and
// cut them.
void PairsWalk::step_lane(Lane& lane, const WalkParams& params, const PricePanel& panel,
                          std::span<const BarToStep> bars, EntryHooks* hooks) {
  lane.contributions.clear();
  lane.trades.clear();
  lane.trade_bars.clear();
  lane.failures.clear();
  lane.failure_bars.clear();
  lane.error = nullptr;
  // lane.bar is left at the failing bar, which step_bars reads to find where to stop.
  for (lane.bar = 0; lane.bar < bars.size(); ++lane.bar) {
    try {
      for (std::size_t p = lane.first_pair; p < lane.end_pair; ++p) {
        step_pair(lane, p, params, panel, bars[lane.bar], hooks);
      }
    } catch (...) {
      lane.error = std::current_exception();  // the lane stops at this bar
      return;
    }
  }
}

void PairsWalk::step_bars(const WalkParams& params, const PricePanel& panel, std::span<const BarToStep> bars,
                          std::span<double> positions_out, TradeLog& trades, EntryHooks* hooks) {
  // task counts claims; lane_order_ turns it into a lane, costliest first after the first batch.
  parallel_for(lanes_.size(), threads_, [&](std::size_t task) {
    Lane& lane = lanes_[lane_order_[task]];
    const auto start = std::chrono::steady_clock::now();
    step_lane(lane, params, panel, bars, hooks);
    lane.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  // The next batch claims the costliest lanes first (the same pairs tend to
  // stay costly), so no thread is left with a long lane at the end. Which
  // thread steps a lane never changes what it produces.
  if (threads_ > 1) {
    std::stable_sort(lane_order_.begin(), lane_order_.end(),
                     [&](std::size_t a, std::size_t b) { return lanes_[a].seconds > lanes_[b].seconds; });
  }

  // Where one thread stepping every pair would have stopped: the first
  // failure in bar-then-pair order. Outputs past it do not count.
  std::size_t stop_bar = bars.size(), stop_lane = lanes_.size();
  // Ties at the same bar keep the lowest lane, since only a strictly earlier bar replaces the
  // stop.
  for (std::size_t l = 0; l < lanes_.size(); ++l) {
    if (lanes_[l].error && lanes_[l].bar < stop_bar) {
      stop_bar = lanes_[l].bar;
      stop_lane = l;
    }
  }
  // At the stop bar the failing lane's earlier pairs still count, as do lower lanes that finished
  // the bar; higher lanes do not, as one thread would not have reached them.
  const auto counts = [&](std::size_t lane, std::size_t bar) {
    return bar < stop_bar || (bar == stop_bar && lane <= stop_lane);
  };

  // Lane by lane, every cell gets its additions in pair order (the lanes
  // hold consecutive pairs, each lane its own in pair order): the sums of
  // one thread, bit for bit.
  const std::size_t rows = std::min(bars.size(), stop_bar + 1), width = n_securities_;
  // Only rows up to the stop bar are summed; later rows would be discarded anyway.
  batch_sums_.assign(rows * width, 0.0);
  // Lanes are walked by index, not by lane_order_, so additions happen in pair order regardless of
  // which thread ran them.
  for (std::size_t l = 0; l < lanes_.size(); ++l) {
    for (const Contribution& added : lanes_[l].contributions) {
      if (!counts(l, added.bar)) continue;
      double* row = batch_sums_.data() + static_cast<std::size_t>(added.bar) * width;
      row[added.at_first] += added.to_first;
      row[added.at_second] += added.to_second;
    }
  }
  // Trades and failures in bar order, the lanes' in lane order within a bar.
  const auto append_in_order = [&](auto bars_of, auto items_of, auto& out) {
    // Each entry records a bar, a lane and an index into that lane's list, so the stable sort by
    // bar keeps lane then item order within a bar.
    merge_order_.clear();
    for (std::size_t l = 0; l < lanes_.size(); ++l) {
      const auto& tagged = bars_of(lanes_[l]);
      for (std::size_t i = 0; i < tagged.size(); ++i) {
        if (counts(l, tagged[i])) merge_order_.push_back({tagged[i], static_cast<std::uint32_t>(l), i});
      }
    }
    std::stable_sort(merge_order_.begin(), merge_order_.end(),
                     [](const Tagged& a, const Tagged& b) { return a.bar < b.bar; });
    for (const Tagged& item : merge_order_) out.push_back(items_of(lanes_[item.lane])[item.index]);
  };
  append_in_order([](const Lane& lane) -> const auto& { return lane.trade_bars; },
                  [](const Lane& lane) -> const auto& { return lane.trades; }, trades.records);
  append_in_order([](const Lane& lane) -> const auto& { return lane.failure_bars; },
                  [](const Lane& lane) -> const auto& { return lane.failures; }, multiplier_failures_);

  // Set before any rethrow, so a failing batch still counts as stepped.
  stepped_ = true;
  for (std::size_t b = 0; b < rows; ++b) {
    const auto sums = std::span<const double>(batch_sums_).subspan(b * width, width);
    std::copy(sums.begin(), sums.end(), positions_.begin());
    last_bar_ = bars[b].bar;
    // positions_ and last_bar_ already hold the failing bar's partial sums when the exception
    // leaves.
    if (b == stop_bar) std::rethrow_exception(lanes_[stop_lane].error);  // its row is not written
    if (!positions_out.empty()) {
      const auto row = static_cast<std::size_t>(bars[b].bar) * width;
      std::copy(sums.begin(), sums.end(), positions_out.begin() + static_cast<std::ptrdiff_t>(row));
    }
  }
}

// Spread row r is hedge_ratio_1 times the first log close plus hedge_ratio_2 times the second,
// over rows [from, to) of the window.
void PairsWalk::fill_spread(Lane& lane, const PairState& pair, std::size_t from, std::size_t to) {
  for (std::size_t r = from; r < to; ++r) {
    lane.spread[r] = pair.hedge_ratio_1 * lane.log_1[r] + pair.hedge_ratio_2 * lane.log_2[r];
  }
}

// Invariant: lane.spread rows [spread_from, rows) are filled with the pair's current hedge ratios;
// this extends that range down to from.
void PairsWalk::ensure_spread(Lane& lane, const PairState& pair, std::size_t from) {
  // Fills only the gap [from, spread_from); when from is not below spread_from the loop does
  // nothing, so repeated calls are cheap.
  fill_spread(lane, pair, from, lane.spread_from);
  lane.spread_from = std::min(lane.spread_from, from);
  if (lane.spread_rows != nullptr) lane.spread_rows->valid_from = lane.spread_offset + lane.spread_from;
}

// Points lane.spread at the pair's cached buffer and fills only the window's rows that the cache
// does not already hold.
void PairsWalk::attach_spread(Lane& lane, std::size_t pair_index, const PairState& pair, std::size_t window_start,
                              std::size_t rows) {
  SpreadRows& cache = spread_rows_[pair_index];
  lane.spread_rows = &cache;
  // Twice the window lets the window slide forward for up to rows bars before kept rows must be
  // copied back.
  if (cache.values.size() < 2 * rows) {
    cache.values.assign(2 * rows, 0.0);
    cache.epoch = 0;  // nothing kept
  }
  // Kept: rows of this walk that reach into the window and stop inside it.
  const std::size_t valid_begin = cache.first_row + cache.valid_from, valid_end = cache.first_row + cache.valid_to;
  // Example: cached rows start at 100 with 50 valid up to row 150; the window at 101 of 50 rows
  // keeps them, lane.spread is values[1, 51) and only row 150 is filled.
  const bool kept = cache.epoch == epoch_ && cache.valid_from < cache.valid_to && cache.first_row <= window_start &&
                    valid_end >= window_start && valid_end <= window_start + rows;
  if (!kept) {
    cache.first_row = window_start;
    cache.valid_from = cache.valid_to = rows;
    cache.epoch = epoch_;
  } else if (window_start + rows > cache.first_row + cache.values.size()) {
    // Slide the kept rows inside the window back to the front.
    const std::size_t keep_from = std::max(valid_begin, window_start);
    // Copying forward within one buffer is fine here, since keep_from - first_row is never below
    // keep_from - window_start.
    std::copy(cache.values.begin() + static_cast<std::ptrdiff_t>(keep_from - cache.first_row),
              cache.values.begin() + static_cast<std::ptrdiff_t>(valid_end - cache.first_row),
              cache.values.begin() + static_cast<std::ptrdiff_t>(keep_from - window_start));
    cache.first_row = window_start;
    cache.valid_from = keep_from - window_start;
    cache.valid_to = valid_end - window_start;
  }
  // Offset of the window inside the buffer; lane.spread and the cache's valid range are kept in
  // these two frames.
  lane.spread_offset = window_start - cache.first_row;
  lane.spread = std::span<double>(cache.values).subspan(lane.spread_offset, rows);
  // Valid rows before the window are cut off, so the lane's filled range starts no earlier than
  // row 0 of the window.
  const std::size_t kept_from = std::max(cache.valid_from, lane.spread_offset) - lane.spread_offset;
  const std::size_t kept_to = cache.valid_to - lane.spread_offset;
  // When nothing was kept, valid_to equals rows and this fills nothing; later ensure_spread calls
  // fill only what is read.
  fill_spread(lane, pair, kept_to, rows);  // the bars that joined the window since
  lane.spread_from = kept_from;
  cache.valid_from = lane.spread_offset + kept_from;
  cache.valid_to = lane.spread_offset + rows;
}

// Marks no row valid, in both the lane and the cache, so rows computed with old hedge ratios are
// never reused.
void PairsWalk::forget_spread(Lane& lane, std::size_t rows) {
  lane.spread_from = rows;
  if (lane.spread_rows != nullptr) {
    lane.spread_rows->valid_from = lane.spread_rows->valid_to = lane.spread_offset + rows;
  }
}

// Returns 0.0 when no volatility window can be formed, logging the failure with the lane's bar so
// the merge can order it.
double PairsWalk::multiplier(Lane& lane, std::size_t pair_index, const PairState& pair, const WalkParams& params,
                             std::size_t window_start) {
  const VolatilityWindow window =
      volatility_window(lane.spread.size(), params.rolling_volatility_halflife_multiplier,
                        params.has_rolling_volatility_halflife_multiplier, pair.halflife_bars);
  if (window.failure != MultiplierFailure::none) {
    lane.failures.push_back(window.failure);
    lane.failure_bars.push_back(static_cast<std::uint32_t>(lane.bar));
    return 0.0;
  }
  RollingStdCache& cache = rolling_std_[pair_index];
  const std::size_t count = lane.spread.size() - window.rows + 1;
  std::size_t reusable = 0;
  // Reuse needs the same epoch, window and spread lengths and hedge ratios, and a forward move
  // shorter than the count of rolling values.
  if (cache.epoch == epoch_ && cache.rows == window.rows && cache.spread_rows == lane.spread.size() &&
      cache.hedge_ratio_1 == pair.hedge_ratio_1 && cache.hedge_ratio_2 == pair.hedge_ratio_2 &&
      window_start >= cache.window_start && window_start - cache.window_start < count) {
    // Example: a 100-row spread with a 20-row window gives 81 values; moving from start 500 to 503
    // shifts 3 out and passes 78 as reusable.
    const std::size_t shift = window_start - cache.window_start;
    std::copy(cache.values.begin() + static_cast<std::ptrdiff_t>(shift), cache.values.end(), cache.values.begin());
    reusable = count - shift;
  }
  cache.values.resize(count);
  rolling_population_std(lane.spread, window.rows, cache.values, reusable);
  cache.epoch = epoch_;
  cache.window_start = window_start;
  cache.rows = window.rows;
  cache.spread_rows = lane.spread.size();
  cache.hedge_ratio_1 = pair.hedge_ratio_1;
  cache.hedge_ratio_2 = pair.hedge_ratio_2;
  return multiplier_of_rolling_std(cache.values);
}

// Steps one pair at one bar: optional re-estimate, z-score, entry or barrier test, then a position
// contribution for the lane.
void PairsWalk::step_pair(Lane& lane, std::size_t pair_index, const WalkParams& params, const PricePanel& panel,
                          const BarToStep& at, EntryHooks* hooks) {
  PairState& pair = pairs_[pair_index];
  const std::size_t window_start = at.window_start;
  const std::size_t rows = at.window_rows;
  const std::int64_t bar = at.bar;
  const std::int64_t time_ns = at.time_ns;
  // Both securities' log closes for the window rows, from the security-major panel.
  lane.log_1 = panel.log_close.subspan(pair.first * panel.bars + window_start, rows);
  lane.log_2 = panel.log_close.subspan(pair.second * panel.bars + window_start, rows);
  // Walking shares per-pair caches across bars; a single step uses the lane's scratch with nothing
  // marked filled.
  if (walking_) {
    attach_spread(lane, pair_index, pair, window_start, rows);
  } else {
    lane.spread_rows = nullptr;
    lane.spread = lane.spread_scratch;
    lane.spread_from = rows;
  }

  // Re-estimate a flat pair whose countdown ran out; otherwise carry the
  // hedge ratios and half-life over and count down (also while in position).
  if (pair.spread_position == 0 && pair.reestimation_countdown <= 0) {
    // The rolling estimate and the per-window one share the same resampling interval.
    const std::int64_t step = constants_.johansen_resampling_interval;
    // The same answer either way: a function of the window alone.
    const JohansenResult johansen =
        walking_ ? rolling_johansen_[pair_index].estimate(
                       log_close_images_[pair.first], log_close_images_[pair.second],
                       panel.log_close.subspan(pair.first * panel.bars, panel.bars),
                       panel.log_close.subspan(pair.second * panel.bars, panel.bars), window_start, rows, step,
                       lane.johansen)
                 : johansen_of_window(lane.log_1, lane.log_2, step, lane.johansen);
    pair.is_cointegrated = johansen.is_cointegrated;
    pair.hedge_ratio_1 = johansen.hedge_ratio_1;
    pair.hedge_ratio_2 = johansen.hedge_ratio_2;
    // Hedge ratios changed, so any filled spread rows are stale.
    forget_spread(lane, rows);  // new hedge ratios
    // Only a cointegrated pair's half-life reads the spread.
    if (pair.is_cointegrated) ensure_spread(lane, pair, 0);
    // half_life_bars returns 0 for a pair that is not cointegrated without reading the spread, so
    // an unfilled spread is fine there.
    pair.halflife_bars = half_life_bars(johansen.is_cointegrated, lane.spread, static_cast<std::int64_t>(rows));
    // Counted down by one each later bar, including bars in position; re-estimation waits until
    // the pair is flat again.
    pair.reestimation_countdown = constants_.new_spread_update_interval;
  } else {
    pair.reestimation_countdown -= 1;
  }

  const std::size_t zscore_rows =
      zscore_window(params.zscore_halflife_multiplier, pair.halflife_bars, constants_.min_zscore_window,
                    constants_.max_zscore_window, pair.is_cointegrated);
  // A zero z-score window still fills the newest row, which newest_zscore reads for the current
  // value.
  ensure_spread(lane, pair, zscore_rows == 0 ? rows - 1 : rows - std::min(zscore_rows, rows));
  const ZScore z = newest_zscore(lane.spread, zscore_rows);

  // The entry test uses the z-score; a held pair skips straight to its barrier test on later bars
  // only, never on its entry bar.
  if (std::fabs(z.zscore) > params.starting_sd_for_position_entry && pair.spread_position == 0) {
    // Entry: features and the classifier's verdict come before any change.
    EntryVerdict verdict;
    if (hooks != nullptr) {
      verdict = hooks->on_entry(
          {pair.first, pair.second, bar, window_start, rows, pair.hedge_ratio_1, pair.hedge_ratio_2});
    }
    // A vetoed entry still takes a position and barrier so its exit is tracked, but it adds no
    // positions and writes no trade.
    if (!verdict.take) pair.vetoed = true;
    // Sells a spread above its mean and buys one below; a zero z-score cannot pass a non-negative
    // threshold, so it stays flat.
    pair.spread_position = z.zscore > 0.0 ? -1 : (z.zscore < 0.0 ? 1 : 0);
    // The volatility multiplier reads rolling stds over the whole window, so every row must be
    // filled.
    ensure_spread(lane, pair, 0);
    const double volatility = multiplier(lane, pair_index, pair, params, window_start);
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
      // Same full-window need as at entry, and the rolling-std cache often makes this cheap
      // between adjustments.
      ensure_spread(lane, pair, 0);
      const double volatility = multiplier(lane, pair_index, pair, params, window_start);
      readjust_barrier(pair.barrier, pair.spread_position, volatility,
                       {params.take_profit_std_multiplier, params.take_profit_sensitivity_at_adjustment,
                        params.stop_loss_std_multiplier, params.stop_loss_sensitivity_at_adjustment},
                       constants_.triple_barrier_update_interval);
    } else {
      pair.barrier.adjustment_countdown -= 1;
    }
    // The time stop shrinks every bar held, whether or not the levels were readjusted.
    pair.barrier.time_stop = pair.barrier.time_stop - params.time_stop_adjustment_sensitivity;

    // A crossing label of zero or more closes the position; a negative label means no barrier was
    // hit.
    const Crossing crossing = check_barrier(pair.barrier, pair.spread_position, z.current_value);
    pair.spread_position = crossing.position;
    if (crossing.label >= 0) {
      // Clearing the veto ends the tracked trade without a record, so the next entry starts clean.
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
        lane.trades.push_back(record);
        lane.trade_bars.push_back(static_cast<std::uint32_t>(lane.bar));
        pair.has_open_trade = false;
      }
    }
  }

  // Vetoed pairs contribute nothing even while their tracked position is open.
  const std::int64_t effective = pair.vetoed ? 0 : pair.spread_position;
  if (effective != 0) {
    const double p = static_cast<double>(effective);
    // The window's last row, the bar before the one whose positions row is written.
    const std::size_t newest = window_start + rows - 1;
    const double close_1 = panel.close[pair.first * panel.bars + newest];
    const double close_2 = panel.close[pair.second * panel.bars + newest];
    // Tagged with the lane's batch bar so step_bars can sum it into the right row and drop it past
    // a failure.
    lane.contributions.push_back({p * pair.hedge_ratio_1 * close_2, p * pair.hedge_ratio_2 * close_1,
                                  static_cast<std::uint32_t>(position_index_[pair.first]),
                                  static_cast<std::uint32_t>(position_index_[pair.second]),
                                  static_cast<std::uint32_t>(lane.bar)});
  }
}

}  // namespace tarnwick::engine
