/*
 * Triple-barrier exits for one position. set_barrier places take-profit and stop-loss levels
 * around the entry value, scaled by the window's standard deviation, and derives a time stop from
 * the half-life. readjust_barrier re-places the levels around that stored entry with a new
 * volatility multiplier and restarts the countdown, so set_barrier must come first. check_barrier
 * labels a value against the levels and, on a label, closes the position with the trade's return.
 */
#include "tarnwick/barrier.hpp"

#include <cmath>

namespace tarnwick::engine {
namespace {

double sign_of(std::int64_t position) { return position > 0 ? 1.0 : (position < 0 ? -1.0 : 0.0); }

// Return is measured against the entry's magnitude and is positive when the move favours the
// position: entry 100 and value 105 give 0.05 long, -0.05 short.
double trade_return(double position, double entry_value, double current_value) {
  if (entry_value == 0.0) return 0.0;  // the ratio is undefined
  const double move = position > 0.0 ? current_value - entry_value : entry_value - current_value;
  return move / std::fabs(entry_value);
}

void place_levels(Barrier& barrier, double centre, double deviation, std::int64_t position,
                  double volatility_multiplier, double take_profit_std_multiplier, double take_profit_sensitivity,
                  double stop_loss_std_multiplier, double stop_loss_sensitivity) {
  const double sign = sign_of(position);
  // Levels sit on the position's side. With centre 100, deviation 2, both std multipliers 2, and
  // sensitivities and volatility 1, a long gets take profit 104 and stop 96, a short the reverse.
  // A flat position puts both at the centre.
  barrier.take_profit = centre + (take_profit_std_multiplier * deviation) *
                                     (take_profit_sensitivity * volatility_multiplier) * sign;
  barrier.stop_loss =
      centre - (stop_loss_std_multiplier * deviation) * (stop_loss_sensitivity * volatility_multiplier) * sign;
}

}  // namespace

void set_barrier(Barrier& barrier, std::int64_t position, double current_value, double window_std,
                 std::int64_t halflife_bars, double volatility_multiplier, const BarrierScale& scale,
                 double time_stop_halflife_multiplier) {
  place_levels(barrier, current_value, window_std, position, volatility_multiplier, scale.take_profit_std_multiplier,
               scale.take_profit_sensitivity, scale.stop_loss_std_multiplier, scale.stop_loss_sensitivity);
  barrier.time_stop = time_stop_halflife_multiplier * static_cast<double>(halflife_bars);
  barrier.entry_value = current_value;
  barrier.entry_std = window_std;
}

void readjust_barrier(Barrier& barrier, std::int64_t position, double volatility_multiplier,
                      const BarrierScale& scale, std::int64_t interval) {
  place_levels(barrier, barrier.entry_value, barrier.entry_std, position, volatility_multiplier,
               scale.take_profit_std_multiplier, scale.take_profit_sensitivity, scale.stop_loss_std_multiplier,
               scale.stop_loss_sensitivity);
  barrier.adjustment_countdown = interval;
}

Crossing check_barrier(const Barrier& barrier, std::int64_t position, double current_value) {
  Crossing crossing;
  crossing.position = position;
  const double p = static_cast<double>(position);
  const double returns = trade_return(p, barrier.entry_value, current_value);
  if (p > 0.0) {
    // Take profit is tested before the stop, so it wins if both hold. An expired time stop labels
    // by the return's sign, with zero counting as a loss.
    if (current_value >= barrier.take_profit) {
      crossing.label = 1;
    } else if (current_value <= barrier.stop_loss) {
      crossing.label = 0;
    } else if (barrier.time_stop <= 0.0) {
      crossing.label = returns > 0.0 ? 1 : 0;
    }
  } else if (p < 0.0) {
    if (current_value <= barrier.take_profit) {
      crossing.label = 1;
    } else if (current_value >= barrier.stop_loss) {
      crossing.label = 0;
    } else if (barrier.time_stop <= 0.0) {
      crossing.label = returns > 0.0 ? 1 : 0;
    }
  }
  // A flat position skips both tests, so its label stays as constructed.
  if (crossing.label >= 0) {
    crossing.trade_return = returns;
    crossing.position = 0;
  }
  return crossing;
}

}  // namespace tarnwick::engine
