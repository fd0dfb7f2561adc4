// The gateway's live page in a real browser: headless Chromium loads it from a gateway
// that polls two simulated units over TCP, and the rendered page is read back through
// the DevTools protocol (browser.py). The screenshot stays in the build tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/gateway_process.h"
#include "fixtures/missing_program.h"
#include "fixtures/simulator.h"
#include "history_records.h"
#include "peers.h"
#include "processes.h"
#include "modbus_line/modbus_link.h"
#include "status/document_members.h"

using namespace fixtures;
using namespace testing_support;

namespace {

namespace doc = hr31vnt::document;

std::optional<std::string> missing_file(const std::string& path, const std::string& package)
{
    if (::access(path.c_str(), R_OK) == 0) return std::nullopt;
    return path + " is missing (Debian package " + package + ")";
}

// Raises an alarm as the unit itself would: its bit set in its alarm word, written to
// the simulated unit by a second master of our own.
void raise_alarm(const SimulatorOnTcp& sim, int slave, const hr31vnt::document::Member& alarm)
{
    modbus_line::ModbusLink link(sim.link());
    modbus_line::ModbusRequest read;
    read.address = alarm.register_number;
    read.count = 1;
    const modbus_line::LinkOutcome word = link.execute(slave, read);
    ASSERT_TRUE(word.ok()) << word.message;
    modbus_line::ModbusRequest write;
    write.function = modbus_line::ModbusFunction::write_single_register;
    write.address = alarm.register_number;
    write.count = 1;
    write.values = {word.words.at(0) | (1 << alarm.bit)};
    const modbus_line::LinkOutcome written = link.execute(slave, write);
    ASSERT_TRUE(written.ok()) << written.message;
}

// The gateway with its page, listening on a free port, started once it says it serves.
class Gateway {
public:
    // `more`: members of the configuration beyond these, each with a comma after it;
    // `line`: the same for the line.
    Gateway(const TempDir& dir, const std::string& sim_port, const std::string& more = "",
            const std::string& line = "")
        : process_(dir, configuration(dir, sim_port, more, line), {false, false, dir.file("gateway.log")})
    {
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(process_.port()) + "/"; }

private:
    static std::string configuration(const TempDir& dir, const std::string& sim_port, const std::string& more,
                                     const std::string& line)
    {
        write_file(dir.file("token"), "page-test-token\n");
        return more + R"(
  "token_file": ")" + dir.file("token") + R"(",
  "page_folder": ")" HR31VNT_PAGE_FOLDER R"(",
  "plugin": ")" HR31VNT_PLUGIN_PATH R"(",
  "lines": [{"name": "line-1", "tcp": "127.0.0.1:)" + sim_port + R"(", "poll_interval_ms": 500,)" + line + R"(
             "units": [{"name": "room-a", "slave": 1}, {"name": "room-b", "slave": 2}]}])";
    }

    GatewayProcess process_;
};

// In the browser, what the page shows of the units: each one's alarm names, whether its
// card is marked as alarmed, its return-air temperature as shown (with its unit), and the
// points of the trend chart. Empty (and so waited on) until `ready` holds of it, as `shown`.
std::string shown_when(const std::string& ready)
{
    return R"(wait:(() => {
  const card = (u) => document.querySelector(`[data-unit="${u}"]`);
  const unit = (u) => card(u) && {
    alarms: [...card(u).querySelectorAll(".alarm")].map((e) => e.textContent),
    marked: card(u).classList.contains("has-alarms"),
    return_air: card(u).querySelector('dd[data-key=")" + std::string(doc::named("ret_temp").key) +
           R"("]')?.textContent,
  };
  const chart = typeof Chart !== "undefined" && Chart.getChart("trend");
  const shown = { a: unit("room-a"), b: unit("room-b"),
                  points: chart ? chart.data.datasets.map((d) => d.data.length) : null };
  return shown.a && shown.b && ()" + ready + R"() ? JSON.stringify(shown) : "";
})())";
}

// The control form filled in and sent: the unit, the token, the setpoint.
std::string send_setpoint(const std::string& token, const std::string& degrees)
{
    return R"(run:(() => {
  document.getElementById("control-unit").value = "room-a";
  document.getElementById("token").value = ")" + token + R"(";
  document.getElementById("degrees").value = ")" + degrees + R"(";
  document.getElementById("verdict").textContent = "";
  document.getElementById("set-setpoint").click();
  return true;
})())";
}

const std::string verdict_shown = R"(wait:(() => {
  const v = document.getElementById("verdict");
  return v.textContent && v.className !== "verdict-waiting" ? `${v.className}: ${v.textContent}` : "";
})())";

std::string step_line(subprocess::ChildProcess& browser, int step)
{
    const auto line = browser.read_line(60000ms);
    if (!line) return "(no line for step " + std::to_string(step) + ")";
    return *line;
}

}  // namespace

// The page shows each unit's own values, each number with its unit of measurement as the
// protocol's table gives it, and the trend chart; an alarm raised in one
// unit while the page is open appears on that unit's card alone, marked, within a few
// refreshes; the setpoint form sends the typed token in the request alone (never in the
// URL, nor kept unless asked), shows a refusal for a wrong token and the unit's verdict
// for the right one; and the page throws no script error, and breaches nothing of the
// Content-Security-Policy it is served with, throughout.
TEST(GatewayPage, ShowsValuesAlarmsTrendAndVerdictsInABrowser)
{
    REQUIRE_PEER(missing_program("chromium", "chromium"));
    REQUIRE_PEER(missing_python_modules({}));
    REQUIRE_PEER(missing_file("/usr/share/javascript/chart.js/chart.min.js", "libjs-chart.js"));

    const auto& return_air = doc::named("ret_temp");
    const auto& smoke = doc::named("smoke");
    TempDir dir;
    SimulatorOnTcp sim({"--slaves", "1,2", "--static", "--set",
                        "1:" + std::to_string(return_air.register_number) + "=231", "--set",
                        "2:" + std::to_string(return_air.register_number) + "=244"});
    Gateway gateway(dir, sim.port());

    const std::string screenshot = HR31VNT_SCREENSHOT;
    std::filesystem::remove(screenshot);
    subprocess::ProcessOptions options;
    options.capture_stdout = true;
    subprocess::ChildProcess browser(
        {system_python, HR31VNT_BROWSER_SCRIPT, "--chromium", *subprocess::find_program("chromium"),
         "--url", gateway.url(), "--screenshot", screenshot, "--timeout", "30",
         shown_when("shown.b.return_air && shown.points && shown.points[0] > 1"),
         shown_when("shown.b.alarms.length > 0"),
         send_setpoint("not-the-token", "22.5"), verdict_shown,
         send_setpoint("page-test-token", "22.5"), verdict_shown,
         R"(wait:JSON.stringify({ search: location.search, hash: location.hash, kept: sessionStorage.length }))"},
        options);

    const std::string values = step_line(browser, 1);
    ASSERT_EQ(values.rfind("wait 1: ", 0), 0u) << values;
    const std::string celsius = doc::unit_of(return_air.quantity).symbol;
    EXPECT_TRUE(contains(values, R"(\"a\":{\"alarms\":[],\"marked\":false,\"return_air\":\"23.1 )" + celsius +
                                     R"(\"})"))
        << values;
    EXPECT_TRUE(contains(values, R"(\"return_air\":\"24.4 )" + celsius + R"(\")")) << values;

    raise_alarm(sim, 2, smoke);
    const std::string alarmed = step_line(browser, 2);
    ASSERT_EQ(alarmed.rfind("wait 2: ", 0), 0u) << alarmed;
    EXPECT_TRUE(contains(alarmed, R"(\"a\":{\"alarms\":[],\"marked\":false)")) << alarmed;
    EXPECT_TRUE(contains(alarmed, std::string(R"(\"b\":{\"alarms\":[\"ALARM )") + smoke.key +
                                      R"(\"],\"marked\":true)"))
        << alarmed;

    EXPECT_EQ(step_line(browser, 3), "run 3: true");
    const std::string refused = step_line(browser, 4);
    EXPECT_TRUE(contains(refused, "verdict-bad: setpoint for room-a: not carried out, HTTP 401")) << refused;
    EXPECT_EQ(step_line(browser, 5), "run 5: true");
    const std::string confirmed = step_line(browser, 6);
    EXPECT_TRUE(contains(confirmed, "verdict-good: setpoint for room-a: confirmed")) << confirmed;
    const std::string location = step_line(browser, 7);
    EXPECT_EQ(location, R"(wait 7: "{\"search\":\"\",\"hash\":\"\",\"kept\":0}")");

    const subprocess::ProcessEnd end = browser.finish(60000ms);
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_FALSE(contains(end.out, "page error:")) << end.out;
    EXPECT_FALSE(contains(end.out, "policy violation:")) << end.out;
    EXPECT_TRUE(std::filesystem::exists(screenshot)) << end.out;
}

// Where the token field is, and whether the page shows it at the top, before the units
// (the sign-in) and the control form.
const std::string token_field_place = R"(run:(() => {
  const signIn = document.getElementById("sign-in");
  const before = (a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  return JSON.stringify({ form: document.getElementById("token").form.id, sign_in_shown: !signIn.hidden,
    sign_in_first: before(signIn, document.getElementById("units")),
    control_shown: document.getElementById("control").offsetParent !== null });
})())";

// Where reading takes a token, the page says so instead of showing units, and asks for
// it at the top, above where the units go, with nothing of the units below; once a token
// is typed there it shows the units, and the same field, with the token in it, is in the
// control form, for the writes.
TEST(GatewayPage, AsksForATokenWhenReadingNeedsOne)
{
    REQUIRE_PEER(missing_program("chromium", "chromium"));
    REQUIRE_PEER(missing_python_modules({}));

    TempDir dir;
    SimulatorOnTcp sim({"--slaves", "1,2", "--static"});
    Gateway gateway(dir, sim.port(), R"("read_access": "token",)");
    subprocess::ProcessOptions options;
    options.capture_stdout = true;
    subprocess::ChildProcess browser(
        {system_python, HR31VNT_BROWSER_SCRIPT, "--chromium", *subprocess::find_program("chromium"),
         "--url", gateway.url(), "--screenshot", dir.file("page.png"), "--timeout", "30",
         R"(wait:document.body.classList.contains("needs-token") ? document.getElementById("refresh").textContent : "")",
         R"(run:document.querySelectorAll("[data-unit]").length)", token_field_place,
         R"(run:(() => {
  const field = document.getElementById("token");
  field.value = "page-test-token";
  field.dispatchEvent(new Event("change"));
  return true;
})())",
         R"(wait:[...document.querySelectorAll("[data-unit]")].map((e) => e.dataset.unit).join(","))",
         token_field_place, R"(run:document.getElementById("token").value)"},
        options);

    EXPECT_EQ(step_line(browser, 1), "wait 1: \"This gateway shows its units to token holders only: type your "
                                     "token in the Token field below.\"");
    EXPECT_EQ(step_line(browser, 2), "run 2: 0");
    EXPECT_EQ(step_line(browser, 3), R"(run 3: "{\"form\":\"sign-in\",\"sign_in_shown\":true,\"sign_in_first\":true,)"
                                     R"(\"control_shown\":false}")");
    EXPECT_EQ(step_line(browser, 4), "run 4: true");
    EXPECT_EQ(step_line(browser, 5), "wait 5: \"room-a,room-b\"");
    EXPECT_EQ(step_line(browser, 6), R"(run 6: "{\"form\":\"control\",\"sign_in_shown\":false,\"sign_in_first\":true,)"
                                     R"(\"control_shown\":true}")");
    EXPECT_EQ(step_line(browser, 7), R"(run 7: "page-test-token")");
    const subprocess::ProcessEnd end = browser.finish(60000ms);
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_FALSE(contains(end.out, "page error:")) << end.out;
    EXPECT_FALSE(contains(end.out, "policy violation:")) << end.out;
}

// A unit that stops answering is greyed on the page once it is stale, with words saying
// since when no values came and its alarms said to be unknown (never the green "No
// alarms"), and shown live again once it answers; the unit beside it stays live
// throughout.
TEST(GatewayPage, GreysAStaleUnitUntilItAnswersAgain)
{
    REQUIRE_PEER(missing_program("chromium", "chromium"));
    REQUIRE_PEER(missing_python_modules({}));

    TempDir dir;
    // room-b answers its first 2 cycles, then none up to its 24th: some 11 s of silence.
    std::vector<std::string> options{"--slaves", "1,2", "--static", "--no-reply", "2:0"};
    for (int cycle = 3; cycle <= 24; ++cycle) options.insert(options.end(), {"--fault-cycle", std::to_string(cycle)});
    SimulatorOnTcp sim(options);
    Gateway gateway(dir, sim.port(), "", R"( "timeout_ms": 200, "stale_after_s": 1, "offline_after": 1000000,)");
    const std::string key = doc::named("ret_temp").key;
    const std::string shown = R"((() => {
  const card = (u) => document.querySelector(`[data-unit="${u}"]`);
  const unit = (u) => card(u) && {
    stale: card(u).classList.contains("stale"),
    note: card(u).querySelector(".stale-note")?.textContent ?? null,
    colour: getComputedStyle(card(u).querySelector('dd[data-key=")" + key + R"("]')).color,
    alarms: [...card(u).querySelectorAll(".no-alarms, .alarms-unknown")].map((e) =>
      `${e.textContent} ${getComputedStyle(e).color}`),
  };
  const a = unit("room-a"), b = unit("room-b");
  return a && b && b.stale === WANTED ? JSON.stringify({ a, b }) : "";
})())";
    const auto when = [&shown](const char* wanted) {
        std::string step = "wait:" + shown;
        step.replace(step.find("WANTED"), 6, wanted);
        return step;
    };
    subprocess::ProcessOptions process;
    process.capture_stdout = true;
    subprocess::ChildProcess browser(
        {system_python, HR31VNT_BROWSER_SCRIPT, "--chromium", *subprocess::find_program("chromium"),
         "--url", gateway.url(), "--screenshot", dir.file("page.png"), "--timeout", "30", when("true"),
         when("false")},
        process);

    // The page's muted grey (style.css) on the stale unit's values alone; its alarms
    // unknown, in the same grey, where the live unit's "No alarms" is green.
    const std::string no_alarms = R"(\"alarms\":[\"No alarms rgb(30, 132, 73)\"])";
    const std::string stale = step_line(browser, 1);
    ASSERT_EQ(stale.rfind("wait 1: ", 0), 0u) << stale;
    EXPECT_TRUE(contains(stale, R"(\"a\":{\"stale\":false,\"note\":null,\"colour\":\"rgb(28, 40, 51)\",)" +
                                    no_alarms + "}"))
        << stale;
    EXPECT_TRUE(contains(stale, R"(\"b\":{\"stale\":true,\"note\":\"STALE · no new values since )")) << stale;
    EXPECT_TRUE(contains(stale, R"(\"colour\":\"rgb(86, 101, 115)\",)"
                                R"(\"alarms\":[\"? Alarms unknown: no current values rgb(86, 101, 115)\"]}})"))
        << stale;
    const std::string live = step_line(browser, 2);
    EXPECT_EQ(live, R"(wait 2: "{\"a\":{\"stale\":false,\"note\":null,\"colour\":\"rgb(28, 40, 51)\",)" +
                        no_alarms + R"(},\"b\":{\"stale\":false,\"note\":null,\"colour\":\"rgb(28, 40, 51)\",)" +
                        no_alarms + R"(}}")");
    const subprocess::ProcessEnd end = browser.finish(60000ms);
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_FALSE(contains(end.out, "page error:")) << end.out;
    EXPECT_FALSE(contains(end.out, "policy violation:")) << end.out;
}

// The day view charts the trend's series from the unit's history of the local day chosen,
// one record a minute, under the document's keys: records of other days are not on it.
TEST(GatewayPage, DayViewChartsTheHistoryOfTheDayChosen)
{
    REQUIRE_PEER(missing_program("chromium", "chromium"));
    REQUIRE_PEER(missing_python_modules({}));
    REQUIRE_PEER(missing_file("/usr/share/javascript/chart.js/chart.min.js", "libjs-chart.js"));

    const TimeZone berlin("Europe/Berlin");  // the gateway's and the browser's
    TempDir dir;
    std::filesystem::create_directories(dir.file("history/room-a"));
    write_file(dir.file("history/room-a/2024-07-01.records"),
               history_bytes({history_record(2024, 7, 1, 0, 0, 30, {{3, 231}, {4, 455}, {7, 180}}),
                              history_record(2024, 7, 1, 0, 1, 0, {{3, 232}}),  // within the minute: left out
                              history_record(2024, 7, 1, 12, 0, 0, {{3, 240}}),
                              history_record(2024, 7, 1, 23, 59, 59, {{3, 250}})}));
    write_file(dir.file("history/room-a/2024-07-02.records"),
               history_bytes({history_record(2024, 7, 2, 0, 0, 0, {{3, 260}})}));
    SimulatorOnTcp sim({"--slaves", "1,2", "--static"});
    Gateway gateway(dir, sim.port(), R"("history_folder": ")" + dir.file("history") + R"(", "retention_days": 0,)");
    subprocess::ProcessOptions options;
    options.capture_stdout = true;
    subprocess::ChildProcess browser(
        {system_python, HR31VNT_BROWSER_SCRIPT, "--chromium", *subprocess::find_program("chromium"),
         "--url", gateway.url(), "--screenshot", dir.file("page.png"), "--timeout", "30",
         shown_when("shown.points && shown.points[0] > 0"),
         R"(run:(() => {
  document.getElementById("day-unit").value = "room-a";
  document.getElementById("day-date").value = "2024-07-01";
  document.getElementById("day-show").click();
  return true;
})())",
         R"(wait:(() => {
  const chart = Chart.getChart("day");
  const note = document.getElementById("day-note").textContent;
  return chart && note !== "Loading…" ? JSON.stringify({ note,
    series: chart.data.datasets.map((d) => [d.label, d.data.map((p) => p.y)]) }) : "";
})())"},
        options);

    const std::string units = step_line(browser, 1);
    ASSERT_EQ(units.rfind("wait 1: ", 0), 0u) << units;
    EXPECT_EQ(step_line(browser, 2), "run 2: true");
    EXPECT_EQ(step_line(browser, 3), std::string(R"(wait 3: "{\"note\":\"3 records\",\"series\":[[\")") +
                                         doc::named("ret_temp").key + R"( (°C)\",[23.1,24,25]],[\")" +
                                         doc::named("sup_temp").key + R"( (°C)\",[18,0,0]],[\")" +
                                         doc::named("ret_humi").key + R"( (%)\",[45.5,0,0]]]}")");
    const subprocess::ProcessEnd end = browser.finish(60000ms);
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_FALSE(contains(end.out, "page error:")) << end.out;
    EXPECT_FALSE(contains(end.out, "policy violation:")) << end.out;
}
