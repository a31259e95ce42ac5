"""Keeps the most traded securities of an OHLCV frame without looking ahead."""

import numpy as np
import pandas as pd  # noqa: F401  (bound in the module's public namespace)

from tarnwick._common.binder import Param, as_float, as_int64, exact, signature
from tarnwick._common.pickling import refuses_pickling
from tarnwick._common.private_names import expose_private_methods
from tarnwick.utils.inference.inference import Inference

# One list shared by every call that names no securities; never changed.
_DEFAULT_SECURITIES = []

_OHCLV_SUFFIXES = ("_open", "_close", "_high", "_low", "_volume")


@expose_private_methods
@refuses_pickling
class SecurityFilter:
    __slots__ = ()

    def __init__(self, *args, **kwargs):
        pass

    @signature(
        Param("clean_OHCLV_dataframe"),
        Param("securities", exact(list), _DEFAULT_SECURITIES),
        Param("pct_of_filtration", as_float, 0.1),
        Param("number_of_securities_to_keep", as_int64, 10),
    )
    def filter_without_lookahead(
        self, clean_OHCLV_dataframe, securities, pct_of_filtration, number_of_securities_to_keep
    ):
        """Takes in a dataframe with OHCLV and filters the top x cryptocurrencies
        By looking at a percentage of data at the start of the dataframe
        This ensures we minimize any form of lookahead/survivorship bias

        Args:
            List securities: List of securities that we would like to filter from
            pd.DataFrame clean_OHCLV_dataframe: A dataframe containing the OHCLV of the securities we would like to filter from
            float pct_of_filtration: The amount of data we would like to look at from the start of the dataframe to determine the top X market cap
            int number_of_securities_to_keep: Number of securities to keep

        Returns:
            pd.DataFrame filtered_clean_OHCLV_dataframe: OHCLV containing the top number_of_securities_to_keep by market cap
        """
        if securities is None or len(securities) == 0:
            infer = Inference()
            securities = infer.infer_securities_from_OHCLV_df(clean_OHCLV_dataframe)
            if securities is None:
                raise TypeError("object of type 'NoneType' has no len()")
            if type(securities) is not list:
                raise TypeError("Expected %.16s, got %.200s" % ("list", type(securities).__name__))

        if number_of_securities_to_keep >= len(securities):
            return clean_OHCLV_dataframe

        # Only the leading rows rank the securities: later rows never influence
        # which securities are chosen.
        filtration_to_determine_top_X_market_cap = int(
            float(len(clean_OHCLV_dataframe)) * pct_of_filtration
        )
        clean_OHCLV_dataframe_filtration = clean_OHCLV_dataframe.iloc[
            :filtration_to_determine_top_X_market_cap
        ]

        dict_of_securities_and_market_cap = {}
        for security in securities:
            close = clean_OHCLV_dataframe_filtration[str(security) + "_close"]
            volume = clean_OHCLV_dataframe_filtration[str(security) + "_volume"]
            dict_of_securities_and_market_cap[security] = np.sum(close * volume)

        sorted_pairs = getattr(self, "__sort_dictionary")(
            dict_to_sort=dict_of_securities_and_market_cap, reverse=True
        )
        sorted_dict_of_securities_and_market_cap = {
            security: market_cap for security, market_cap in sorted_pairs
        }
        filtered_securities = list(sorted_dict_of_securities_and_market_cap.keys())[
            :number_of_securities_to_keep
        ]

        filtered_clean_OHCLV_dataframe_columns = [
            col
            for col in clean_OHCLV_dataframe.columns
            if any(col.split(suffix)[0] in filtered_securities for suffix in _OHCLV_SUFFIXES)
        ]
        filtered_clean_OHCLV_dataframe = clean_OHCLV_dataframe[filtered_clean_OHCLV_dataframe_columns]
        return filtered_clean_OHCLV_dataframe

    @signature(Param("dict_to_sort"), Param("reverse", default=True), name="__sort_dictionary")
    def __sort_dictionary(self, dict_to_sort, reverse):
        return sorted(dict_to_sort.items(), key=lambda pair: pair[1], reverse=reverse)
