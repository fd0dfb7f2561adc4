// The centre's page in a real browser: headless Chromium loads it from hr31vnt-fleet fed by
// a site of the test's own, and the drawn page is read back through the DevTools protocol
// (tests/page/browser.py). The screenshot stays in the build tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "centre_process.h"
#include "fake_site.h"
#include "fixtures/missing_program.h"
#include "fixtures/nats_server.h"
#include "peers.h"

namespace {

using namespace centre_test;
using namespace testing_support;

std::string step_line(subprocess::ChildProcess& browser, int step)
{
    const auto line = browser.read_line(60000ms);
    return line ? *line : "(no line for step " + std::to_string(step) + ")";
}

// The site's row names its troubled units: the offline one marked down, the alarmed one
// marked with its alarm's name, the one online and quiet of alarms not at all; a quiet
// expected site says it was never heard from; choosing the site shows every unit; and the
// page throws no script error throughout.
TEST(CentrePage, ShowsDownAndAlarmedUnitsInABrowser)
{
    REQUIRE_PEER(fixtures::missing_nats_server());
    REQUIRE_PEER(fixtures::missing_program("chromium", "chromium"));
    REQUIRE_PEER(missing_python_modules({}));

    fixtures::NatsServer server;
    fixtures::TempDir dir;
    CentreProcess centre(dir, R"("sites": [{"name": "site-z"}], "page_folder": ")" HR31VNT_FLEET_PAGE R"(",)" +
                                  jetstream_section({server.url()}));
    centre.wait_for("/healthz", [](const Json::Value& h) { return h["status"] == "ok"; });
    FakeSite a({server.url()}, "site-a");
    for (const char* unit : {"room-1", "room-2", "room-3"}) {
        a.state(unit, document_with({}));
        a.availability(unit, true);
    }
    a.alarm("room-1", "smoke", true);
    a.availability("room-2", false);

    const std::string screenshot = HR31VNT_SCREENSHOT;
    std::filesystem::remove(screenshot);
    subprocess::ProcessOptions options;
    options.capture_stdout = true;
    subprocess::ChildProcess browser(
        {system_python, HR31VNT_BROWSER_SCRIPT, "--chromium", *subprocess::find_program("chromium"), "--url",
         "http://127.0.0.1:" + std::to_string(centre.port()) + "/", "--screenshot", screenshot, "--timeout", "30",
         R"(wait:(() => {
  const chip = (u) => document.querySelector(`tr[data-site="site-a"] [data-unit="${u}"]`);
  const shown = (u) => chip(u) && { classes: chip(u).className,
    alarms: [...chip(u).querySelectorAll(".alarm")].map((e) => e.textContent) };
  const z = document.querySelector('tr[data-site="site-z"]');
  const down = shown("room-2");
  return down && down.classes.includes("offline") ? JSON.stringify({ one: shown("room-1"), two: down,
    three: shown("room-3"), z: z && z.className, z_says: z && z.querySelector(".quiet-note")?.textContent }) : "";
})())",
         R"(run:(() => { document.querySelector('tr[data-site="site-a"] a').click(); return true; })())",
         R"(wait:document.querySelectorAll("#site-units .unit").length === 3 &&
  [...document.querySelectorAll("#site-units .unit")].map((e) => e.dataset.unit).join(" "))"},
        options);

    const std::string rows = step_line(browser, 1);
    ASSERT_EQ(rows.rfind("wait 1: ", 0), 0u) << rows;
    EXPECT_NE(rows.find(R"(\"one\":{\"classes\":\"unit state-online alarmed\",\"alarms\":[\"smoke\"]})"),
              std::string::npos)
        << rows;
    EXPECT_NE(rows.find(R"(\"two\":{\"classes\":\"unit state-offline\",\"alarms\":[]})"), std::string::npos) << rows;
    EXPECT_NE(rows.find(R"(\"three\":null)"), std::string::npos) << rows;
    EXPECT_NE(rows.find(R"(\"z\":\"quiet\",\"z_says\":\"never heard from\")"), std::string::npos) << rows;
    EXPECT_EQ(step_line(browser, 2), "run 2: true");
    EXPECT_EQ(step_line(browser, 3), R"(wait 3: "room-1 room-2 room-3")");

    const subprocess::ProcessEnd end = browser.finish(60000ms);
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_EQ(end.out.find("page error:"), std::string::npos) << end.out;
    EXPECT_TRUE(std::filesystem::exists(screenshot)) << end.out;
}

}  // namespace
