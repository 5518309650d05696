// The domain feature commands run as the panel runs them, each one again
// after it succeeded: the records, key files, handler rows and
// authentication rows they leave, their warnings and exit statuses, the
// host name's records around an alias rename that fails, and refusal of
// bad input before anything changes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integration/domain_test_records.h"
#include "integration/panel_server.h"
#include "mail/lib/domainkeys.h"
#include "mail/lib/spf.h"

namespace kvarn_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string KEYS = "/etc/domainkeys";
const std::string UPLOAD = "/tmp/upload/key.pem";
// Copied byte for byte, NUL and all.
const std::string KEY_TEXT =
    std::string("-----BEGIN RSA PRIVATE KEY-----\nMIIB\xff") + '\0' + "z\n";

// Every entry under the key root: path, type, owner, mode and content.
std::vector<std::string> keyTree() {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(KEYS)) {
        const FileInfo info = fileInfo(entry.path());
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", info.mode);
        std::string line = entry.path().string() + " " + info.type + " " + info.owner + ":" +
                           info.group + " " + mode;
        if (info.type == 'f') {
            line += " " + readFile(entry.path());
        }
        entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::vector<std::string> installedKeys(const std::vector<std::string>& domains) {
    std::vector<std::string> entries;
    for (const std::string& domain : domains) {
        entries.push_back(KEYS + "/" + domain + " d root:root 0755");
        entries.push_back(KEYS + "/" + domain + "/default f root:popuser 0440 " + KEY_TEXT);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

void upload() {
    fs::create_directories(fs::path(UPLOAD).parent_path());
    writeFile(UPLOAD, KEY_TEXT, 0600);
}

class DomainFeatureTest : public PanelServerTest {
  protected:
    // a.test served with the mail names info (mail alias "i") and sales, in
    // the tables and the authentication database; mail handlers of both
    // (one disabled), of the domain itself and of c.test; a DomainKeys key.
    void seedDomainWithEverything() {
        dom_ = seedDomain("a.test");
        seedMailAlias(seedMail(dom_, "info"), "i");
        seedMail(dom_, "sales");
        runKvarnChecked({"--add-domain", "--domain-name=a.test"});
        runKvarnChecked({"--add-mailname", "--domain-name=a.test", "--mailname=info"});
        runKvarnChecked({"--add-mailname", "--domain-name=a.test", "--mailname=sales"});
        ASSERT_EQ(0, mailAuthSet("info", "a.test", "pw-info", 0));
        ASSERT_EQ(0, mailAuthSet("i", "a.test", "pw-info", 0));
        ASSERT_EQ(0, mailAuthSet("sales", "a.test", "$1$crypted", MAIL_AUTH_CRYPTED));
        ASSERT_EQ(0, mailAuthSet("x", "c.test", "pw-x", 0));
        sqliteQuery(MH_DB_PATH,
                    "INSERT INTO handlers (queue, type, enabled, priority, name, address, "
                    "executable, context) VALUES (1, 1, 1, 10, 'h1', 'info@a.test', 'e', 'c'), "
                    "(2, 1, 0, 5, 'h2', 'sales@a.test', 'e', 'c'), "
                    "(1, 3, 1, 10, 'h3', 'a.test', 'e', 'c'), "
                    "(1, 1, 1, 10, 'h4', 'x@c.test', 'e', 'c')");
        upload();
        runKvarnChecked({"--set-domain-key", "--domain-name=a.test", "--file-name=" + UPLOAD});
    }

    // name | address | enabled | priority | hook
    static Rows handlerRows() {
        return sqliteQuery(MH_DB_PATH,
                           "SELECT name, address, enabled, priority, queue FROM handlers ORDER BY "
                           "name, address");
    }
    // domain | user | both password columns | status
    static Rows authRows() {
        return sqliteQuery(mailAuthDB,
                           "SELECT d.name, u.name, IFNULL(u.userPassword, ''), "
                           "IFNULL(u.cmusaslsecretPLAIN, ''), u.status FROM users u JOIN domains "
                           "d ON u.dom_id = d.id ORDER BY d.name, u.name");
    }
    // The authentication rows of a.test as copied to `alias`.
    static Rows authRowsOf(const std::string& alias) {
        Rows rows;
        for (Rows::value_type row : authRows()) {
            if (row[0] == "a.test") {
                row[0] = alias;
                rows.push_back(row);
            }
        }
        return rows;
    }

    int dom_ = 0;
};

// The records an alias of a.test carries, beside its catch-all or bounce.
Records aliasRecords(const std::string& alias) {
    return plus({{alias, "1"},
                 {"i@" + alias, "info@a.test"},
                 {"info@" + alias, "info@a.test"},
                 {"sales@" + alias, "sales@a.test"}},
                standardRecords(alias));
}

TEST_F(DomainFeatureTest, AliasAddedRenamedAndDeletedKeepsTablesHandlersKeysAndLoginsInStep) {
    seedDomainWithEverything();
    const Records virtualBefore = tableRecords("virtual");
    const Rows handlersBefore = handlerRows();
    const std::vector<std::string> keysBefore = keyTree();
    const Rows auth = authRows();

    // The panel shows the alias before it asks for it.
    const int aliasRow = seedDomainAlias(dom_, "b.test");
    for (int run = 0; run < 2; ++run) {
        runKvarnChecked({"--add-domain-alias", "--domain-name=a.test", "--domain-alias-name=b.test",
                         "--set-catchall", "--email=info@a.test"});
        EXPECT_EQ(tableRecords("virtual"),
                  plus(plus(virtualBefore, aliasRecords("b.test")), {{"@b.test", "info@a.test"}}));
        // Each registration of the domain and its addresses, disabled or
        // not, is repeated for the alias.
        EXPECT_EQ(handlerRows(), plus(handlersBefore, {{"h3", "b.test", "1", "10", "1"},
                                                       {"h1", "info@b.test", "1", "10", "1"},
                                                       {"h2", "sales@b.test", "0", "5", "2"}}));
        EXPECT_EQ(keyTree(), installedKeys({"a.test", "b.test"}));
        EXPECT_EQ(authRows(), plus(auth, authRowsOf("b.test")));
    }
    const Rows mailHandlersLeft = plus(handlersBefore, {{"h1", "info@b.test", "1", "10", "1"},
                                                        {"h2", "sales@b.test", "0", "5", "2"}});

    // Renamed in the panel, then here; a catch-all gives way to a bounce.
    panelExec("UPDATE domainaliases SET name = 'd.test' WHERE id = " + std::to_string(aliasRow));
    for (int run = 0; run < 2; ++run) {
        runKvarnChecked({"--rename-domain-alias", "--domain-name=a.test",
                         "--old-domain-alias-name=b.test", "--new-domain-alias-name=d.test",
                         "--set-bounce"});
        EXPECT_EQ(tableRecords("virtual"),
                  plus(plus(virtualBefore, aliasRecords("d.test")),
                       {{"@d.test", "_marun_bounce_d.test@localhost.localdomain"}}));
        EXPECT_EQ(tableRecords("aliases"),
                  (Records{{"_marun_bounce_d.test", "\"|/usr/lib/marun-9.0/bouncemessage\""}}));
        // The bare alias name's registrations move; those of its mail
        // addresses are copied, and the handlers step leaves the old ones.
        EXPECT_EQ(handlerRows(), plus(mailHandlersLeft, {{"h3", "d.test", "1", "10", "1"},
                                                         {"h1", "info@d.test", "1", "10", "1"},
                                                         {"h2", "sales@d.test", "0", "5", "2"}}));
        EXPECT_EQ(keyTree(), installedKeys({"a.test", "d.test"}));
        EXPECT_EQ(authRows(), plus(auth, authRowsOf("d.test")));
    }

    // Deleted while the panel still shows it; then again once it is gone.
    for (int run = 0; run < 2; ++run) {
        runKvarnChecked(
            {"--del-domain-alias", "--domain-name=a.test", "--domain-alias-name=d.test"});
        EXPECT_EQ(tableRecords("virtual"), virtualBefore);
        EXPECT_EQ(handlerRows(), plus(mailHandlersLeft, {{"h1", "info@d.test", "1", "10", "1"},
                                                         {"h2", "sales@d.test", "0", "5", "2"}}));
        EXPECT_EQ(keyTree(), keysBefore);
        EXPECT_EQ(authRows(), auth);
        panelExec("DELETE FROM domainaliases WHERE id = " + std::to_string(aliasRow));
    }
    // The bounce program's record stays, as removing a catch-all leaves it.
    EXPECT_EQ(1u, tableRecords("aliases").size());
}

TEST_F(DomainFeatureTest, AliasRenameAroundTheHostNameAndItsUndo) {
    // Keys are kept in lower case; the host name is compared ignoring case.
    const std::string host = "mail.host.test";
    setHostname("Mail.Host.Test");
    const Records hostRecords = plus({{host, "1"}}, standardRecords(host));
    seedTable("virtual", hostRecords);
    runKvarnChecked({"--add-domain-alias", "--domain-name=a.test", "--domain-alias-name=b.test",
                     "--set-reject"});
    const Records before = tableRecords("virtual");
    const std::vector<std::string> toHost = {"--rename-domain-alias", "--domain-name=a.test",
                                             "--old-domain-alias-name=b.test",
                                             "--new-domain-alias-name=" + host, "--set-reject"};
    const std::string critical =
        "CRITICAL ERROR: Unable to properly restore Postfix Virtual Domains Database used by "
        "Marun.\n";

    // The host's records are dropped, then nothing can be created in the
    // table directory, so the rename fails: the undo writes them back.
    runChecked({"chattr", "+i", "/var/spool/postfix/marun"});
    RunResult failed = runKvarn(toHost);
    runChecked({"chattr", "-i", "/var/spool/postfix/marun"});
    EXPECT_TRUE(failed.exited(1)) << failed;
    EXPECT_THAT(failed.err, HasSubstr("Fatal error: "));
    EXPECT_THAT(failed.err, Not(HasSubstr("CRITICAL")));
    EXPECT_EQ(before, tableRecords("virtual"));

    // The table itself cannot be changed: neither the first step nor its
    // undo can be made; the undo says so once and stops.
    runChecked({"chattr", "+i", "/var/spool/postfix/marun/virtual.db"});
    failed = runKvarn(toHost);
    runChecked({"chattr", "-i", "/var/spool/postfix/marun/virtual.db"});
    EXPECT_TRUE(failed.exited(1)) << failed;
    const size_t first = failed.err.find(critical);
    EXPECT_NE(std::string::npos, first) << failed;
    EXPECT_EQ(std::string::npos, failed.err.find(critical, first + 1)) << failed;
    EXPECT_EQ(before, tableRecords("virtual"));

    // To the host's name and away from it, each twice: run again, a rename
    // finds the move made and keeps what it made.
    for (int run = 0; run < 2; ++run) {
        runKvarnChecked(toHost);
        EXPECT_EQ(tableRecords("virtual"), plus({{host, "1"}}, standardRecords(host)));
    }
    for (int run = 0; run < 2; ++run) {
        runKvarnChecked({"--rename-domain-alias", "--domain-name=a.test",
                         "--old-domain-alias-name=" + host, "--new-domain-alias-name=c.test",
                         "--set-reject"});
        EXPECT_EQ(tableRecords("virtual"),
                  plus(plus({{"c.test", "1"}}, standardRecords("c.test")), hostRecords));
    }
}

TEST_F(DomainFeatureTest, BounceCatchallAndRejectCoverTheDomainAndItsAliases) {
    seedDomainAlias(seedDomain("a.test"), "b.test");
    runKvarnChecked({"--add-domain", "--domain-name=a.test"});
    const Records before = tableRecords("virtual");

    // Line feed, quotes, "$", backticks and non-ASCII letters: the line
    // feed becomes a space, then every special character and blank is
    // escaped by each of the two quotings.
    runKvarnChecked({"--set-bounce", "--domain-name=a.test",
                     "--phrase=He said \"no\" to $HOME & `id`\n\xc3\xa4"});
    const std::string command =
        R"("|/usr/lib/marun-9.0/bouncemessage He\\\ said\\\ \\\"no\\\"\\\ to\\\ \\\$HOME\\\ )"
        R"(\\\&\\\ \\\`id\\\`\\\ )"
        "\xc3\xa4\"";
    for (const std::string domain : {"a.test", "b.test"}) {
        EXPECT_EQ(command, tableLookup("aliases", "_marun_bounce_" + domain));
        EXPECT_EQ("_marun_bounce_" + domain + "@localhost.localdomain",
                  tableLookup("virtual", "@" + domain));
    }
    EXPECT_EQ(2u, tableRecords("aliases").size());
    const Records bounced = tableRecords("virtual");

    // Bad addresses and phrases change nothing.
    for (const std::string email : {"a b@x.test", "a@x.test,b@x.test", "a\n@x.test", "ax.test"}) {
        EXPECT_THAT(
            runKvarnExpecting({"--set-catchall", "--domain-name=a.test", "--email=" + email}, 1)
                .err,
            HasSubstr("invalid address"))
            << email;
    }
    runKvarnExpecting({"--set-bounce", "--domain-name=a.test", "--phrase=\xff"}, 1);
    EXPECT_EQ(bounced, tableRecords("virtual"));
    EXPECT_EQ(command, tableLookup("aliases", "_marun_bounce_a.test"));

    // An international target is stored in its ASCII form.
    runKvarnChecked({"--set-catchall", "--domain-name=a.test", "--email=all@пример.test"});
    EXPECT_EQ(tableRecords("virtual"), plus(before, {{"@a.test", "all@xn--e1afmkfd.test"},
                                                     {"@b.test", "all@xn--e1afmkfd.test"}}));
    for (const char* command : {"--set-reject", "--unset-reject", "--set-reject"}) {
        runKvarnChecked({command, "--domain-name=a.test"});
        EXPECT_EQ(before, tableRecords("virtual")) << command;
    }
    EXPECT_EQ(2u, tableRecords("aliases").size());
}

TEST_F(DomainFeatureTest, ActionForUnknownNamesOfANewAlias) {
    runKvarnChecked({"--add-domain", "--domain-name=a.test"});

    // No action: the alias exists, the run fails.
    EXPECT_THAT(runKvarnExpecting(
                    {"--add-domain-alias", "--domain-name=a.test", "--domain-alias-name=b.test"}, 1)
                    .err,
                HasSubstr("Action for notexisting mail names is not specified"));
    EXPECT_EQ("1", tableLookup("virtual", "b.test"));
    EXPECT_FALSE(tableLookup("virtual", "@b.test"));

    // A catch-all without its address: the same, reported as a fatal error.
    EXPECT_THAT(runKvarnExpecting({"--add-domain-alias", "--domain-name=a.test",
                                   "--domain-alias-name=c.test", "--set-catchall"},
                                  1)
                    .err,
                HasSubstr("\"--email\" is not specified"));
    EXPECT_EQ("1", tableLookup("virtual", "c.test"));

    // The bounce wins over a catch-all given with it.
    runKvarnChecked({"--add-domain-alias", "--domain-name=a.test", "--domain-alias-name=d.test",
                     "--set-catchall", "--email=info@a.test", "--set-bounce", "--phrase=gone"});
    EXPECT_EQ("_marun_bounce_d.test@localhost.localdomain", tableLookup("virtual", "@d.test"));

    // A bad address or name is refused before the alias is made.
    const Records before = tableRecords("virtual");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--add-domain-alias", "--domain-name=a.test", "--domain-alias-name=e.test",
              "--set-catchall", "--email=a,b@x.test"},
             {"--rename-domain-alias", "--domain-name=a.test", "--old-domain-alias-name=b.test",
              "--new-domain-alias-name=e.test", "--set-catchall", "--email=a@x.test\n"},
             {"--add-domain-alias", "--domain-name=a.test", "--domain-alias-name=e test",
              "--set-reject"},
             {"--rename-domain-alias", "--domain-name=a.test", "--old-domain-alias-name=b.test",
              "--new-domain-alias-name=../e.test", "--set-reject"},
             {"--del-domain-alias", "--domain-name=a.test", "--domain-alias-name=b.test/"},
             {"--set-reject", "--domain-name=a..test"}}) {
        EXPECT_THAT(runKvarnExpecting(args, 1).err, HasSubstr("invalid ")) << args[0];
    }
    EXPECT_EQ(before, tableRecords("virtual"));

    // Without its authentication database the removal of the alias's
    // logins fails after the records went.
    ASSERT_EQ(0, ::unlink(mailAuthDB));
    runKvarnExpecting({"--del-domain-alias", "--domain-name=a.test", "--domain-alias-name=b.test"},
                      255);
    EXPECT_FALSE(tableLookup("virtual", "b.test"));
}

TEST_F(DomainFeatureTest, KeysAreInstalledPerLowerCaseDomainAndOnlyFromARegularFile) {
    upload();
    // Mixed case, an international name and empty items.
    runKvarnChecked(
        {"--set-domain-key", "--domain-name=A.Test,,пример.test,", "--file-name=" + UPLOAD});
    EXPECT_EQ(keyTree(), installedKeys({"a.test", "xn--e1afmkfd.test"}));
    EXPECT_FALSE(pathExists(UPLOAD));
    EXPECT_EQ(1, domainkeys_enabled("A.TEST"));
    EXPECT_EQ(0, domainkeys_enabled("b.test"));
    // From a domain without a key nothing is copied.
    EXPECT_EQ(0, clone_domain_key("b.test", "c.test"));
    EXPECT_EQ(0, clone_domain_key("a.test", "C.test,d.test"));
    EXPECT_EQ(keyTree(), installedKeys({"a.test", "c.test", "d.test", "xn--e1afmkfd.test"}));
    const std::vector<std::string> keys = keyTree();

    // Items that could reach outside a key directory refuse the list.
    upload();
    for (const std::string list : {"b.test,../x", "b.test,x/y", "b.test,a b", ",,"}) {
        runKvarnExpecting({"--set-domain-key", "--domain-name=" + list, "--file-name=" + UPLOAD},
                          1);
        EXPECT_THAT(runKvarnExpecting({"--remove-domain-key", "--domain-name=" + list}, 1).err,
                    HasSubstr("invalid domain name"));
    }
    EXPECT_EQ(keys, keyTree());
    EXPECT_TRUE(pathExists(UPLOAD));

    // A link to a key, or a directory, is neither installed nor deleted.
    fs::create_symlink(UPLOAD, "/tmp/upload/link.pem");
    fs::create_directory("/tmp/upload/dir.pem");
    for (const std::string file : {"/tmp/upload/link.pem", "/tmp/upload/dir.pem"}) {
        EXPECT_THAT(runKvarnExpecting(
                        {"--set-domain-key", "--domain-name=b.test", "--file-name=" + file}, 1)
                        .err,
                    HasSubstr("No source file '" + file + "'"));
        EXPECT_TRUE(pathExists(file));
    }
    EXPECT_EQ(keys, keyTree());

    // A domain that never had a key is no failure.
    runKvarnChecked({"--remove-domain-key", "--domain-name=a.test,never.test,xn--e1afmkfd.test"});
    EXPECT_EQ(keyTree(), installedKeys({"c.test", "d.test"}));
}

TEST_F(DomainFeatureTest, SpfValuesAreStoredVerbatimUpToTheFirstFailure) {
    ASSERT_EQ(0, update_spf("1", "include:spf.test\n", nullptr, "see %{d}"));
    EXPECT_EQ("include:spf.test\n", readFile("/etc/oru-spf/spfrules"));

    // A directory where the rules belong: the behaviour is written, the
    // rest stays.
    ASSERT_EQ(0, ::unlink("/etc/oru-spf/spfrules"));
    fs::create_directory("/etc/oru-spf/spfrules");
    EXPECT_EQ(-1, update_spf("2", "r", "g", "e"));
    EXPECT_EQ("2", readFile("/etc/oru-spf/spfbehavior"));
    EXPECT_FALSE(pathExists("/etc/oru-spf/spfguess"));
    EXPECT_EQ("see %{d}", readFile("/etc/oru-spf/spfexp"));
}

}  // namespace
}  // namespace kvarn_test
