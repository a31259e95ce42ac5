// The triple barrier of a spread position: take-profit and stop-loss levels
// a volatility-scaled number of spread deviations from the entry value, and a
// time stop counted down from a multiple of the half-life.
#pragma once

#include <cstdint>

namespace tarnwick::engine {

struct Barrier {
  double take_profit = 0.0;
  double stop_loss = 0.0;
  double time_stop = 0.0;
  double entry_value = 0.0;
  double entry_std = 0.0;
  // Holding bars before the levels are derived anew; kept across trades.
  std::int64_t adjustment_countdown = 0;
};

// Distances of the two levels: (std_multiplier * deviation) *
// (sensitivity * volatility_multiplier), in that grouping.
struct BarrierScale {
  double take_profit_std_multiplier = 0.0;
  double take_profit_sensitivity = 0.0;
  double stop_loss_std_multiplier = 0.0;
  double stop_loss_sensitivity = 0.0;
};

// At an entry: levels around the newest spread value, the time stop at
// time_stop_halflife_multiplier * half-life. The countdown is left alone.
void set_barrier(Barrier& barrier, std::int64_t position, double current_value, double window_std,
                 std::int64_t halflife_bars, double volatility_multiplier, const BarrierScale& scale,
                 double time_stop_halflife_multiplier);

// On a holding bar whose countdown ran out: levels around the entry value and
// deviation with the current multiplier; the countdown restarts at interval.
void readjust_barrier(Barrier& barrier, std::int64_t position, double volatility_multiplier,
                      const BarrierScale& scale, std::int64_t interval);

struct Crossing {
  std::int64_t position = 0;  // 0 once a barrier is crossed
  int label = -1;             // 1 win, 0 loss, -1 no barrier crossed
  double trade_return = 0.0;  // 0.0 while no barrier is crossed
};

// Take-profit, then stop-loss, then the time stop (a win only with a return
// above 0). The return is the spread's move in the trade's favour over
// |entry value|, and 0.0 for an entry value of exactly 0.
Crossing check_barrier(const Barrier& barrier, std::int64_t position, double current_value);

}  // namespace tarnwick::engine
