// kestrin-app dashboard: the request form, which sends the record to
// POST /coverage and shows the request and the answer's text as it came,
// and the chart's fit, which keeps the latest day in view.
(function () {
  "use strict";
  var models = JSON.parse(document.getElementById("models-data").textContent);
  var form = document.getElementById("request-form");
  var modelField = document.getElementById("model_id");
  var versionField = document.getElementById("version");
  var timeField = document.getElementById("time");
  var constraintsField = document.getElementById("constraints");
  var sent = document.getElementById("request-json");
  var result = document.getElementById("result");
  var status = document.getElementById("status");

  function fillVersions() {
    var id = Number(modelField.value);
    while (versionField.firstChild) { versionField.removeChild(versionField.firstChild); }
    models.forEach(function (m) {
      if (m.model_id !== id) { return; }
      var option = document.createElement("option");
      option.value = m.version;
      option.textContent = m.version + (m.current ? " (current)" : "");
      option.selected = m.current;
      versionField.appendChild(option);
    });
    var latest = document.createElement("option");
    latest.value = "v-test";
    latest.textContent = "v-test (ask for the current one)";
    versionField.appendChild(latest);
  }

  function record() {
    var request = {model_id: Number(modelField.value), version: versionField.value};
    if (timeField.value.trim() !== "") { request.time = timeField.value.trim(); }
    if (constraintsField.value.trim() !== "") {
      request.constraints = constraintsField.value.trim();
    }
    return request;
  }

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    var body = JSON.stringify(record());
    sent.textContent = body;
    result.textContent = "";
    status.textContent = "(waiting)";
    status.className = "";
    result.removeAttribute("data-status");
    fetch("/coverage", {method: "POST", headers: {"Content-Type": "application/json"},
                        body: body})
      .then(function (response) {
        return response.text().then(function (text) {
          status.textContent = response.status + " " + response.statusText;
          status.className = response.ok ? "ok" : "failed";
          result.textContent = text;
          result.setAttribute("data-status", String(response.status));
        });
      })
      .catch(function (error) {
        status.textContent = "(no answer)";
        status.className = "failed";
        result.textContent = String(error);
        result.setAttribute("data-status", "0");
      });
  });

  // The chart scales down to its box (see the style sheet) but not above
  // its own size; where the box is narrower than the chart can go, the
  // box scrolls, and is scrolled to its end, where the latest day is.
  var chartBox = document.getElementById("chart");
  var chart = chartBox && chartBox.querySelector("svg");
  var MIN_WIDTH = 720;  // the style sheet's min-width

  function showLatestDay() {
    chartBox.scrollLeft = chartBox.scrollWidth - chartBox.clientWidth;
  }

  if (chart) {
    var natural = Number(chart.getAttribute("width"));
    if (natural > 0) {
      chart.style.maxWidth = natural + "px";
      chart.style.minWidth = Math.min(natural, MIN_WIDTH) + "px";
    }
    showLatestDay();
    window.addEventListener("resize", showLatestDay);
  }

  modelField.addEventListener("change", fillVersions);
  fillVersions();
}());
