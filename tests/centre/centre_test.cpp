// hr31vnt-fleet against a real nats-server with JetStream, fed by a site of the tests' own
// that publishes as a site's gateway does (fake_site.h): what the centre shows of the
// fleet, the check of each site's numbering, a quiet site, a restart caught up from the
// consumer and the bucket, commands carried to a site and answered, and messages outside
// the contract refused. Under CI=true a missing nats-server fails; elsewhere it skips.
#include <gtest/gtest.h>

#include <thread>

#include "centre_process.h"
#include "fake_site.h"
#include "fixtures/files.h"
#include "fixtures/nats_server.h"
#include "fixtures/prometheus_text.h"
#include "peers.h"
#include "processes.h"

namespace {

using namespace centre_test;
using testing_support::lines_of;

bool has_line(const std::string& log, const std::string& line)
{
    for (const std::string& l : lines_of(log))
        if (l == line) return true;
    return false;
}

Json::Value site_of(const Json::Value& sites, const std::string& name)
{
    for (const Json::Value& site : sites["sites"])
        if (site["name"] == name) return site;
    return Json::Value(Json::nullValue);
}

// The names of the units among `units` in `state`.
std::vector<std::string> units_in(const Json::Value& units, const std::string& state)
{
    std::vector<std::string> names;
    for (const Json::Value& unit : units)
        if (unit["state"] == state) names.push_back(unit["name"].asString());
    return names;
}

class Centre : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PEER(fixtures::missing_nats_server());
        server_ = std::make_unique<fixtures::NatsServer>();
    }

    // A centre on the server, with `more` members of its configuration (each with a comma
    // after it).
    std::unique_ptr<CentreProcess> start_centre(const std::string& more = "")
    {
        return std::make_unique<CentreProcess>(dir_, more + jetstream_section({server_->url()}));
    }
    // Once the centre has made its streams: a site may publish.
    std::unique_ptr<FakeSite> site(const CentreProcess& centre, const std::string& name)
    {
        centre.wait_for("/healthz", [](const Json::Value& h) { return h["status"] == "ok"; });
        return std::make_unique<FakeSite>(std::vector<std::string>{server_->url()}, name);
    }
    double metric(const CentreProcess& centre, const std::string& series)
    {
        httplib::Client c = centre.client();
        const auto res = c.Get("/metrics");
        return res ? fixtures::series_value(res->body, series) : std::nan("");
    }

    fixtures::TempDir dir_;
    std::unique_ptr<fixtures::NatsServer> server_;
};

// A site's states, alarms and availability come to show, unit by unit: offline units down,
// alarmed ones with their alarms named, a unit's document as its latest state; an
// expected site never heard from is quiet since never, its units never seen.
TEST_F(Centre, ShowsWhatTheSitesSend)
{
    const auto centre = start_centre(R"("sites": [{"name": "site-z", "units": ["room-9"]}],)");
    const auto a = site(*centre, "site-a");
    const std::string document = document_with({"smoke"});
    a->state("room-1", document);
    a->availability("room-1", true);
    a->alarm("room-1", "smoke", true);
    a->state("room-2", document_with({}));
    a->availability("room-2", false);

    const Json::Value sites = centre->wait_for("/api/sites", [](const Json::Value& s) {
        return site_of(s, "site-a")["numbering"]["received"] == 5;
    });
    const Json::Value s = site_of(sites, "site-a");
    EXPECT_EQ(s["counts"]["online"], 1);
    EXPECT_EQ(s["counts"]["offline"], 1);
    EXPECT_EQ(s["counts"]["alarmed"], 1);
    EXPECT_EQ(s["standing_alarms"], 1);
    EXPECT_EQ(s["quiet"], false);
    EXPECT_EQ(s["numbering"]["highest"], 5);
    EXPECT_EQ(s["numbering"]["missing"], 0);
    ASSERT_EQ(s["troubled"].size(), 2u);
    EXPECT_EQ(s["troubled"][0]["name"], "room-1");
    EXPECT_EQ(s["troubled"][0]["alarms"][0], "smoke");
    EXPECT_EQ(units_in(s["troubled"], "offline"), std::vector<std::string>{"room-2"});
    const Json::Value z = site_of(sites, "site-z");
    EXPECT_EQ(z["quiet"], true);
    EXPECT_TRUE(z["quiet_since"].isNull());
    EXPECT_EQ(units_in(z["troubled"], "never_seen"), std::vector<std::string>{"room-9"});
    EXPECT_EQ(sites["totals"]["sites"], 2);
    EXPECT_EQ(sites["totals"]["quiet"], 1);

    const Json::Value unit = centre->get("/api/sites/site-a/units/room-1");
    EXPECT_EQ(unit["state"], "online");
    EXPECT_EQ(unit["availability"], "online");
    EXPECT_EQ(unit["document"][hr31vnt::document::alert_array_key][hr31vnt::document::named("smoke").key], true);
    EXPECT_EQ(unit["document"]["time"], unit["state_time"]);
    EXPECT_EQ(centre->get("/api/sites/site-a")["units"].size(), 2u);
    EXPECT_EQ(centre->client().Get("/api/sites/nowhere")->status, 404);

    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_units{site="site-a",state="offline"})"), 1);
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_units{site="site-z",state="never_seen"})"), 1);
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_alarmed_units{site="site-a"})"), 1);
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_alarms{alarm="smoke"})"), 1);
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_messages_total{kind="state",site="site-a"})"), 2);
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_site_quiet{site="site-z"})"), 1);
    EXPECT_LT(metric(*centre, R"(hr31vnt_fleet_last_message_age_seconds{site="site-a"})"), 60);
}

// A number skipped is a gap, logged with its range and counted at once, told apart from
// what the site says it dropped; one that comes later fills its place again.
TEST_F(Centre, CountsAGapWithItsRangeAndWhatTheSiteDropped)
{
    const auto centre = start_centre();
    const auto a = site(*centre, "site-a");
    a->availability("room-1", true);
    a->state("room-1", document_with({}));
    const auto lost_time = a->stamp();
    a->lose(3);  // 3 to 5 lost on the way
    a->state("room-1", document_with({}));
    a->drop(2);  // 7 and 8 dropped by the site
    a->state("room-1", document_with({}));

    Json::Value s = site_of(centre->wait_for("/api/sites",
                                             [](const Json::Value& s) {
                                                 return site_of(s, "site-a")["numbering"]["highest"] == 9;
                                             }),
                            "site-a");
    EXPECT_EQ(s["numbering"]["missing"], 5);
    EXPECT_EQ(s["numbering"]["unaccounted"], 3);
    EXPECT_EQ(s["numbering"]["dropped"], 2);
    EXPECT_EQ(s["numbering"]["open"], testing_support::parse_json(R"(["3-5","7-8"])"));
    EXPECT_TRUE(has_line(centre->log(), "hr31vnt-fleet: site site-a: messages 3-5 missing (3); the site dropped none "
                                        "of its messages since its previous one: lost on the way"))
        << centre->log();
    EXPECT_TRUE(has_line(centre->log(),
                         "hr31vnt-fleet: site site-a: messages 7-8 missing (2); the site dropped 2 since its previous one"))
        << centre->log();

    // Number 4 comes at last (a resend that reached the stream after newer ones).
    a->publish({"site-a", "room-1", fleet::Kind::availability, ""}, "online", 4, lost_time);
    s = site_of(centre->wait_for("/api/sites",
                                 [](const Json::Value& s) { return site_of(s, "site-a")["numbering"]["late"] == 1; }),
                "site-a");
    EXPECT_EQ(s["numbering"]["missing"], 4);
    EXPECT_EQ(s["numbering"]["open"], testing_support::parse_json(R"(["3","5","7-8"])"));
    EXPECT_TRUE(has_line(centre->log(), "hr31vnt-fleet: site site-a: message 4 came after its gap was counted"));
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_missing_found_total{site="site-a"})"), 5);
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_late_total{site="site-a"})"), 1);
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_missing_messages{site="site-a"})"), 4);
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_unaccounted_messages{site="site-a"})"), 2);
}

// A resend with the same message id is stored once by the stream; one stored anyway (a
// new id, as a resend after the duplicate window would be) is counted by its number as a
// duplicate, and not applied again.
TEST_F(Centre, StoresAResendOnceAndTakesANumberOnce)
{
    const auto centre = start_centre();
    const auto a = site(*centre, "site-a");
    const auto time = a->stamp();
    const fleet::Address availability{"site-a", "room-1", fleet::Kind::availability, ""};
    a->publish(availability, "online", 1, time);
    fleet::SiteHeaders again;
    again.seq = 1;
    again.time = time;
    EXPECT_TRUE(a->publish_raw("hr31vnt.site-a.room-1.availability", fleet::site_headers(availability, again), "online"));
    // The same number with a later time: another id, stored, its "offline" not applied.
    a->publish(availability, "offline", 1, time + std::chrono::seconds(1));
    a->publish(availability, "online", 2, time + std::chrono::seconds(2));

    const Json::Value s = site_of(centre->wait_for("/api/sites",
                                                   [](const Json::Value& s) {
                                                       return site_of(s, "site-a")["numbering"]["highest"] == 2;
                                                   }),
                                  "site-a");
    EXPECT_EQ(s["numbering"]["received"], 2);
    EXPECT_EQ(s["numbering"]["duplicates"], 1);
    EXPECT_EQ(s["counts"]["offline"], 0);
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_duplicates_total{site="site-a"})"), 1);
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_messages_total{kind="availability",site="site-a"})"), 2);
}

// A site that sends nothing for longer than quiet_after_s is shown quiet, since its last
// message; it is no longer once it sends again.
TEST_F(Centre, ShowsAQuietSiteSinceItsLastMessage)
{
    const auto centre = start_centre(R"("quiet_after_s": 5,)");
    const auto a = site(*centre, "site-a");
    const auto before = Clock::now();
    a->availability("room-1", true);
    const Json::Value quiet = site_of(
        centre->wait_for("/api/sites", [](const Json::Value& s) { return site_of(s, "site-a")["quiet"] == true; },
                         30000ms),
        "site-a");
    ASSERT_EQ(quiet["quiet"], true);
    EXPECT_EQ(quiet["quiet_since"], quiet["last_message"]);
    const std::optional<Clock::time_point> since = fleet::read_time(quiet["quiet_since"].asString());
    ASSERT_TRUE(since);
    // The stream's own time of storing it: this machine's clock, at most a little later.
    EXPECT_GE(*since, before - 1s);
    EXPECT_LE(*since, before + 5s);
    EXPECT_GE(quiet["last_message_age"].asDouble(), 5);
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_quiet_sites)"), 1);

    a->availability("room-1", true);
    EXPECT_EQ(site_of(centre->wait_for("/api/sites",
                                       [](const Json::Value& s) { return site_of(s, "site-a")["quiet"] == false; }),
                      "site-a")["quiet"],
              false);
}

// A centre stopped and started again takes what came meanwhile from its durable consumer,
// after what it had, each message once: the alarms and availability as they are now, the
// numbering going on without a gap.
TEST_F(Centre, CatchesUpAfterARestartFromItsConsumer)
{
    auto centre = start_centre();
    const auto a = site(*centre, "site-a");
    a->state("room-1", document_with({"smoke"}));
    a->alarm("room-1", "smoke", true);
    a->availability("room-2", false);
    centre->wait_for("/api/sites", [](const Json::Value& s) { return site_of(s, "site-a")["numbering"]["highest"] == 3; });
    EXPECT_EQ(centre->stop(), 0);

    a->alarm("room-1", "smoke", false);
    a->alarm("room-1", "filter_alarm", true);
    a->availability("room-2", true);
    a->state("room-3", document_with({}));
    centre->start();
    const Json::Value s = site_of(centre->wait_for("/api/sites",
                                                   [](const Json::Value& s) {
                                                       return site_of(s, "site-a")["numbering"]["highest"] == 7;
                                                   }),
                                  "site-a");
    EXPECT_EQ(s["numbering"]["missing"], 0);
    EXPECT_EQ(s["numbering"]["duplicates"], 0);
    EXPECT_EQ(s["counts"]["offline"], 0);
    EXPECT_EQ(s["counts"]["total"], 3);
    EXPECT_EQ(centre->get("/api/sites/site-a/units/room-1")["alarms"], testing_support::parse_json(R"(["filter_alarm"])"));
    EXPECT_TRUE(has_line(centre->log(),
                         "hr31vnt-fleet: jetstream: reading hr31vnt_fleet through the consumer hr31vnt-fleet after message 3"))
        << centre->log();
    // What it had before is counted once: the new run takes the four that came meanwhile.
    EXPECT_EQ(s["numbering"]["received"], 4);
}

// What the stream no longer holds (its limits, or a purge) the bucket still has: a centre
// started afresh shows every unit's latest state and the alarms its document shows, and
// each unit's latest availability the stream still has.
TEST_F(Centre, RecoversTheLatestFromTheBucket)
{
    auto centre = start_centre();
    const auto a = site(*centre, "site-a");
    a->availability("room-1", true);
    a->state("room-1", document_with({"smoke", "filter_alarm"}));
    a->state("room-2", document_with({}));
    centre->wait_for("/api/sites", [](const Json::Value& s) { return site_of(s, "site-a")["numbering"]["highest"] == 3; });
    centre->stop();
    {
        natsConnection* nc = nullptr;
        ASSERT_EQ(natsConnection_ConnectTo(&nc, server_->url().c_str()), NATS_OK);
        jsCtx* js = nullptr;
        natsConnection_JetStream(&js, nc, nullptr);
        // Only what came after the purge is left: the availability of room-2.
        ASSERT_EQ(js_PurgeStream(js, "hr31vnt_fleet", nullptr, nullptr), NATS_OK);
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
    }
    a->availability("room-2", false);
    centre->start();
    const Json::Value health = centre->wait_for("/healthz", [](const Json::Value& h) { return h["status"] == "ok"; });
    EXPECT_EQ(health["recovered"]["states"], 2);
    EXPECT_EQ(health["recovered"]["availability"], 1);
    const Json::Value units = centre->get("/api/sites/site-a")["units"];
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0]["alarms"], testing_support::parse_json(R"(["filter_alarm","smoke"])"));  // the document's order
    EXPECT_EQ(units[0]["state"], "online");
    EXPECT_FALSE(units[0]["state_time"].isNull());
    EXPECT_EQ(units[1]["state"], "offline");
}

const std::string token = "fleet-operator-token";
const std::string reader_token = "fleet-reader-token-0";

// A command goes to its site's unit with who asked it, an id and an expiry; the site's
// result comes back as the answer, and the audit keeps it.
TEST_F(Centre, CarriesACommandToTheSiteAndAnswersWithItsResult)
{
    fixtures::write_file(dir_.file("tokens"), "operator write " + token + "\nviewer read " + reader_token + "\n");
    const auto centre = start_centre(R"("tokens_file": ")" + dir_.file("tokens") + R"(", "audit_file": ")" +
                                     dir_.file("audit.log") + R"(",)");
    const auto a = site(*centre, "site-a");
    a->availability("room-1", true);
    centre->wait_for("/api/sites", [](const Json::Value& s) { return site_of(s, "site-a")["numbering"]["highest"] == 1; });

    std::optional<httplib::Result> answer;
    std::thread asking([&] {
        httplib::Client c = centre->client();
        c.set_bearer_token_auth(token.c_str());
        answer = c.Post("/api/sites/site-a/units/room-1/setpoint", R"({"degrees": 22.5})", "application/json");
    });
    const std::optional<fleet::Command> command = a->next_command(15000ms);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->unit, "room-1");
    EXPECT_EQ(command->what, "setpoint");
    EXPECT_EQ(command->payload, "22.5");
    EXPECT_EQ(command->identity, "operator");
    EXPECT_EQ(command->expires - command->asked, std::chrono::seconds(60));
    runtime::WriteResult write;
    write.verdict = runtime::Verdict::confirmed;
    write.detail = "register 1 := 225; the unit echoed register 1 = 225 (control result 1)";
    a->answer(*command, write);
    asking.join();
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->status, 200) << (*answer)->body;
    const Json::Value result = testing_support::parse_json((*answer)->body);
    EXPECT_EQ(result["verdict"], "confirmed");
    EXPECT_EQ(result["detail"], write.detail);
    EXPECT_EQ(result["command"], "setpoint");
    EXPECT_EQ(result["command_id"], command->id);
    EXPECT_EQ(result["site"], "site-a");

    const std::vector<std::string> audit = lines_of(fixtures::read_file(dir_.file("audit.log")));
    ASSERT_EQ(audit.size(), 1u);
    const Json::Value line = testing_support::parse_json(audit[0]);
    EXPECT_EQ(line["identity"], "operator");
    EXPECT_EQ(line["unit"], "site-a.room-1");
    EXPECT_EQ(line["command"], "setpoint");
    EXPECT_EQ(line["verdict"], "confirmed");
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_commands_total{outcome="confirmed"})"), 1);
}

// A command refused at the door never leaves the centre, and is audited: no token, a read
// token, a unit the fleet does not know, a body that is not the kind's.
TEST_F(Centre, RefusesCommandsAtTheDoor)
{
    fixtures::write_file(dir_.file("tokens"), "operator write " + token + "\nviewer read " + reader_token + "\n");
    const auto centre = start_centre(R"("tokens_file": ")" + dir_.file("tokens") + R"(", "audit_file": ")" +
                                     dir_.file("audit.log") + R"(", "sites": [{"name": "site-a", "units": ["room-1"]}],)");
    struct Case {
        std::string bearer;
        std::string path;
        std::string body;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"", "/api/sites/site-a/units/room-1/power", R"({"on":true})", 401,
         "a write needs the header Authorization: Bearer TOKEN with a token of the gateway's"},
        {reader_token, "/api/sites/site-a/units/room-1/power", R"({"on":true})", 403,
         "the token of viewer may read, not write"},
        {token, "/api/sites/site-a/units/room-7/power", R"({"on":true})", 404,
         "no unit named room-7 at a site named site-a"},
        {token, "/api/sites/site-a/units/room-1/power", R"({"on":"yes"})", 400, "\"on\" must be true or false"},
        {token, "/api/sites/site-a/units/room-1/setpoint", R"({"degrees":22.5,"x":1})", 400,
         "the body must be {\"degrees\": NUMBER}"},
        {token, "/api/sites/site-a/units/room-1/setpoint", "", 400, "the body is empty: a command takes a JSON object"},
    };
    for (const Case& c : cases) {
        httplib::Client client = centre->client();
        if (!c.bearer.empty()) client.set_bearer_token_auth(c.bearer.c_str());
        const auto res = client.Post(c.path.c_str(), c.body, "application/json");
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.body;
        EXPECT_EQ(testing_support::parse_json(res->body)["error"], c.error);
    }
    const std::vector<std::string> audit = lines_of(fixtures::read_file(dir_.file("audit.log")));
    ASSERT_EQ(audit.size(), std::size(cases));
    EXPECT_EQ(testing_support::parse_json(audit[1])["identity"], "viewer");
    for (const std::string& line : audit) EXPECT_EQ(testing_support::parse_json(line)["verdict"], "refused") << line;
}

// A command whose result does not come in time is answered 504, saying it stays with the
// site until its expiry; a result that comes later is logged and audited as late.
TEST_F(Centre, AnswersACommandWithoutResult504)
{
    fixtures::write_file(dir_.file("tokens"), "operator write " + token + "\n");
    const auto centre = start_centre(R"("tokens_file": ")" + dir_.file("tokens") + R"(", "audit_file": ")" +
                                     dir_.file("audit.log") + R"(", "command_timeout_s": 1,)");
    const auto a = site(*centre, "site-a");
    a->availability("room-1", true);
    centre->wait_for("/api/sites", [](const Json::Value& s) { return site_of(s, "site-a")["numbering"]["highest"] == 1; });
    httplib::Client client = centre->client();
    client.set_bearer_token_auth(token.c_str());
    const auto res = client.Post("/api/sites/site-a/units/room-1/power", R"({"on":false})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 504);
    const std::string error = testing_support::parse_json(res->body)["error"].asString();
    EXPECT_EQ(error.rfind("no result from site-a within 1 s; the command (", 0), 0u) << error;

    const std::optional<fleet::Command> command = a->next_command(5000ms);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->payload, "OFF");
    runtime::WriteResult write;
    write.verdict = runtime::Verdict::confirmed;
    write.detail = "done";
    a->answer(*command, write);
    const std::string late = "hr31vnt-fleet: command " + command->id + " to site-a/room-1: its result came late: confirmed: done";
    for (int i = 0; i < 100 && !has_line(centre->log(), late); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(has_line(centre->log(), late)) << centre->log();
    const std::vector<std::string> audit = lines_of(fixtures::read_file(dir_.file("audit.log")));
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(testing_support::parse_json(audit[0])["verdict"], "unconfirmed");
    EXPECT_EQ(testing_support::parse_json(audit[1])["detail"], "late, after its request was answered 504: done");
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_commands_total{outcome="timeout"})"), 1);
}

// What is not the contract's is refused, counted by its reason and said, never applied:
// no headers, a payload of another kind, an alarm no unit has. One whose headers hold
// still has its number taken: no gap is made of it.
TEST_F(Centre, RefusesMessagesOutsideTheContract)
{
    const auto centre = start_centre();
    const auto a = site(*centre, "site-a");
    a->availability("room-1", true);
    a->publish_raw("hr31vnt.site-a.room-1.state", {}, "{}");
    a->publish({"site-a", "room-1", fleet::Kind::availability, ""}, "maybe", 2, a->stamp());
    a->publish({"site-a", "room-1", fleet::Kind::alarm, "no_such_alarm"}, "ON", 3, a->stamp());
    a->publish({"site-a", "room-1", fleet::Kind::availability, ""}, "offline", 4, a->stamp());
    const Json::Value s = site_of(centre->wait_for("/api/sites",
                                                   [](const Json::Value& s) {
                                                       return site_of(s, "site-a")["numbering"]["highest"] == 4;
                                                   }),
                                  "site-a");
    EXPECT_EQ(s["numbering"]["missing"], 0);
    EXPECT_EQ(s["counts"]["offline"], 1);
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_refused_messages_total{reason="headers"})"), 1);
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_refused_messages_total{reason="payload"})"), 1);
    EXPECT_EQ(metric(*centre, R"(hr31vnt_fleet_refused_messages_total{reason="alarm"})"), 1);
    EXPECT_TRUE(has_line(centre->log(), "hr31vnt-fleet: refused hr31vnt.site-a.room-1.state: Hr31vnt-Seq is missing"))
        << centre->log();
    EXPECT_TRUE(has_line(centre->log(),
                         "hr31vnt-fleet: refused hr31vnt.site-a.room-1.alarm.no_such_alarm: no alarm is named no_such_alarm"));
}

// On a three-node cluster the centre makes its streams and bucket with three replicas,
// and a site publishing to another node than the centre's is shown.
TEST(CentreOnACluster, MakesItsStreamsWithThreeReplicas)
{
    REQUIRE_PEER(fixtures::missing_nats_server());
    fixtures::NatsCluster cluster;
    fixtures::TempDir dir;
    CentreProcess centre(dir, jetstream_section({cluster.node(0).url()}, 3));
    centre.wait_for("/healthz", [](const Json::Value& h) { return h["status"] == "ok"; }, 30000ms);
    FakeSite a({cluster.node(2).url()}, "site-a");
    a.state("room-1", document_with({}));
    a.alarm("room-1", "smoke", true);
    const Json::Value s = site_of(centre.wait_for("/api/sites",
                                                  [](const Json::Value& s) {
                                                      return site_of(s, "site-a")["numbering"]["highest"] == 2;
                                                  }),
                                  "site-a");
    EXPECT_EQ(s["counts"]["alarmed"], 1);

    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, cluster.node(1).url().c_str()), NATS_OK);
    jsCtx* js = nullptr;
    natsConnection_JetStream(&js, nc, nullptr);
    for (const char* stream : {"hr31vnt_fleet", "hr31vnt_commands", "KV_hr31vnt_latest"}) {
        jsStreamInfo* info = nullptr;
        ASSERT_EQ(js_GetStreamInfo(&info, js, stream, nullptr, nullptr), NATS_OK) << stream;
        EXPECT_EQ(info->Config->Replicas, 3) << stream;
        jsStreamInfo_Destroy(info);
    }
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
}

// The example cluster's node files (examples/nats-jetstream) are ones nats-server takes.
TEST(CentreOnACluster, TheExampleNodesAreValid)
{
    REQUIRE_PEER(fixtures::missing_nats_server());
    for (const char* node : {"node1.conf", "node2.conf", "node3.conf"}) {
        const subprocess::ProcessEnd end =
            fixtures::run({"nats-server", "-c", std::string(HR31VNT_JETSTREAM_EXAMPLE) + "/" + node, "-t"});
        EXPECT_EQ(end.status, 0) << node << ": " << end.err << end.out;
    }
}

}  // namespace
