"""What an application developer would write in place of kestrin.main.

The same job in plain Python, written the natural way: comprehensions for
the lists, try/except KeyError for the optional keys, star unpacking of the
service's answer, the strict condition built with +=, and json.dumps. It
uses the application's modules by the names kestrin uses, so bench.py can
rebind `get_clean_data_from_exa` here as it does in kestrin.
"""
import datetime
import json

import PCA_Test
from clean import get_clean_data_from_exa
from exceptions import CleanError
from get_data import is_number

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"


def main(input_info):
    result = {}
    model_id = input_info["model_id"]
    version = input_info["version"]
    if version == "v-test":
        model_info = PCA_Test.get_model_by_ID(model_id)
    else:
        model_info = PCA_Test.get_model_by_id_and_version(model_id, version)
    points = [point["PointId"] for point in model_info["pointInfo"]]
    items_info = [{"ItemName": point, "ClearDeadZone": "false"} for point in points]

    try:
        sampling_time = []
        for piece in input_info["time"].split(";"):
            start, end, *_ = piece.split(",")
            sampling_time.append({"StartingTime": start, "TerminalTime": end})
    except KeyError:
        start = format(datetime.datetime.now() - datetime.timedelta(days=10), TIME_FORMAT)
        sampling_time = [{"StartingTime": start,
                          "TerminalTime": format(datetime.datetime.now(), TIME_FORMAT)}]

    try:
        constraints = input_info["constraints"]
    except KeyError:
        if model_info["unit"] == "1":
            constraints = "[QF_D1_10CCS:MW.OUT]>100"
        else:
            constraints = "[QF_D2_20CCS:MW.OUT]>100"

    expected_num = 0
    try:
        _, expected_num, *_ = get_clean_data_from_exa(items_info, sampling_time, constraints, 300000)
    except CleanError:
        pass
    result["expectedSampleNum"] = expected_num

    items_info = [{"ItemName": point, "ClearDeadZone": "true"} for point in points]
    constraints = ""
    count = 0
    for point in model_info["pointInfo"]:
        lower = "" if point["Lower"] is None else str(point["Lower"])
        upper = "" if point["Upper"] is None else str(point["Upper"])
        limits = [lower, upper]
        if is_number(limits):
            count += 1
            constraints += ("[" + point["PointId"] + "]>" + limits[0] + " and "
                            + "[" + point["PointId"] + "]<" + limits[1] + " and ")
    constraints = constraints[:-4] if count else "1==1"
    try:
        alarm = model_info["alarmmodelset"]["alarmcondition"]
        alarm = alarm.replace("=", "==").replace(">=", ">").replace("<=", "<")
        constraints = (constraints + " and (" + alarm + ")").replace("\n", " ")
    except KeyError:
        constraints = "1==1"

    actual_num = 0
    try:
        _, actual_num, *_ = get_clean_data_from_exa(items_info, sampling_time, constraints, 300000)
    except CleanError:
        pass
    result["actualSampleNum"] = actual_num

    try:
        result["load_coverage"] = round(actual_num / expected_num, 2)
    except ZeroDivisionError:
        result["load_coverage"] = "Inf"
    return json.dumps(result)
