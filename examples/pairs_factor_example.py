"""The main job: choose a universe from a generated OHLCV frame.

Runs offline on seeded synthetic data, so every run prints the same figures.
"""

from tarnwick.synthetic import make_ohlcv_frame
from tarnwick.utils.filters.pellmoor import SecurityFilter
from tarnwick.utils.inference.inference import Inference


def main() -> None:
    ohlcv = make_ohlcv_frame(n_securities=10, n_bars=1500, n_cointegrated_pairs=3, seed=42)
    securities = Inference().infer_securities_from_OHCLV_df(ohlcv)
    print("Securities in the frame:", ", ".join(securities))

    universe = SecurityFilter().filter_without_lookahead(
        ohlcv, pct_of_filtration=0.1, number_of_securities_to_keep=6
    )
    kept = Inference().infer_securities_from_OHCLV_df(universe)
    print("Most traded over the first 10% of bars:", ", ".join(kept))
    print(universe.tail(3).filter(like="_close").round(2).to_string())


if __name__ == "__main__":
    main()
