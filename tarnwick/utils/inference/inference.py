"""Names the securities of an OHLCV frame from its column labels."""

import collections

import numpy as np  # noqa: F401  (the module's public namespace binds np and pd)
import pandas as pd  # noqa: F401

from tarnwick._common.ohlcv_labels import EXPECTED_FORM, labels_of_no_field, named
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
        close_names = collections.Counter(securities_from_close_columns)
        volume_names = collections.Counter(securities_from_volume_columns)
        if close_names == volume_names:
            return securities_from_close_columns
        raise Exception(_INFERENCE_FAILED + _unmatched_labels(clean_OHCLV_dataframe.columns, close_names, volume_names))


def _unmatched_labels(columns, close_names, volume_names):
    """The "_close" labels whose name no "_volume" label shares and the reverse,
    and the labels that end in no field (the likely cause)."""
    details = []
    for field, counted, other, lacking in (
        ("_close", close_names, volume_names, "_volume"),
        ("_volume", volume_names, close_names, "_close"),
    ):
        unmatched = counted - other
        labels = [label for label in columns if field in label and label.split(field)[0] in unmatched]
        if labels:
            details.append("'%s' labels without a matching '%s' label: %s" % (field, lacking, named(labels)))
    unfit = labels_of_no_field(columns)
    if unfit:
        details.append("labels that end in no field: %s" % named(unfit))
    return ": %s. %s" % ("; ".join(details), EXPECTED_FORM)
