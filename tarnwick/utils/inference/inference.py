"""Names the securities of an OHLCV frame from its column labels."""

import collections

import numpy as np  # noqa: F401  (the module's public namespace binds np and pd)
import pandas as pd  # noqa: F401

from tarnwick._common.pickling import refuses_pickling

_INFERENCE_FAILED = "Unable to properly infer securities from OHCLV df"


@refuses_pickling
class Inference:
    __slots__ = ()

    def __init__(self, *args, **kwargs):
        pass

    def infer_securities_from_OHCLV_df(self, clean_OHCLV_dataframe, /):
        """Takes in a dataframe with OHCLV and infers the security in this dataframe

        Args:
            pd.DataFrame clean_OHCLV_dataframe: A dataframe containing the OHCLV of the securities we would like to filter from

        Returns:
            List inferred_securities_list: A list containing all the securities that was inferred from this dataframe
        """
        # Labels are used as they are; the order of the "_close" labels is the
        # order of the securities everywhere in the package.
        securities_from_close_columns = []
        for label in clean_OHCLV_dataframe.columns:
            if "_close" in label:
                securities_from_close_columns.append(label.split("_close")[0])
        securities_from_volume_columns = []
        for label in clean_OHCLV_dataframe.columns:
            if "_volume" in label:
                securities_from_volume_columns.append(label.split("_volume")[0])
        if collections.Counter(securities_from_close_columns) == collections.Counter(
            securities_from_volume_columns
        ):
            return securities_from_close_columns
        raise Exception(_INFERENCE_FAILED)
