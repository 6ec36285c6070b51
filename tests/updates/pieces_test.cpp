// The updater's pieces on their own: versions, the manifest, minisign signatures
// made by the real minisign, archives made by the real tar, the install into a
// folder, and where the app runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "updates/internal.hpp"
#include "updates/update_kit.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using namespace app::updates;

// Both overrides are removed first, because a value left in the environment could stand in for the
// built-in endpoint or key. The removal lasts for the rest of the test process.
TEST(UpdateConfigTest, TheBuiltInSettingsAreUsable) {
    unsetenv("NOVERRA_TEST_UPDATE_ENDPOINT");
    unsetenv("NOVERRA_TEST_UPDATE_PUBKEY");
    UpdaterConfig config = configured_updater();
    EXPECT_TRUE(config.endpoint.starts_with("https://")) << config.endpoint;
    EXPECT_TRUE(config.endpoint.ends_with("/latest.json")) << config.endpoint;
    // 152 Base64 characters hold 112 to 114 bytes. That is the size of a whole two-line minisign
    // public key file; its key line alone would be only 56 characters.
    EXPECT_EQ(config.pubkey.size(), 152u);
    EXPECT_TRUE(parse_public_key(config.pubkey).ok());
}

// The expected answer for loopback addresses follows the build switch, so one table covers both
// kinds of build. Plain http to another host is refused in either.
TEST(UpdateConfigTest, FetchesOverHttpsOnlyExceptThisComputerInTestBuilds) {
#ifdef NOVERRA_TEST_SWITCHES
    const bool loopback_allowed = true;
#else
    const bool loopback_allowed = false;
#endif
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://updates.example.com/latest.json", true},
        {"http://updates.example.com/latest.json", false},
        {"http://127.0.0.1:8080/latest.json", loopback_allowed},
        {"http://127.9.9.9/latest.json", loopback_allowed},
        {"http://localhost/latest.json", loopback_allowed},
        {"http://[::1]:81/latest.json", loopback_allowed},
        {"http://127.0.0.1.example.com/latest.json", false},
        {"http://128.0.0.1/latest.json", false},
        {"ftp://updates.example.com/latest.json", false},
        {"file:///etc/passwd", false},
        {"latest.json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_update_url(c.url).ok(), c.allowed) << c.url;
}

TEST(UpdateFetchTest, StopsADownloadOverItsSizeLimit) {
#ifndef NOVERRA_TEST_SWITCHES
    // Skipping returns from the test here. Without the switch the server's plain http address
    // would be refused before any size limit came into play.
    GTEST_SKIP() << "the loopback server needs a build with NOVERRA_TEST_SWITCHES";
#endif
    UpdateServer server;
    server.put("/big", std::string(4096, 'x'));
    // The first number in the braces is the limit in bytes. The 4096-byte body fails against 1000
    // and passes against exactly 4096, so the limit itself is still allowed.
    auto small = http_get(server.url("/big"), {1000, 10});
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error().full_form(), "the download is larger than 1000 bytes: " + server.url("/big"));
    auto enough = http_get(server.url("/big"), {4096, 10});
    ASSERT_TRUE(enough.ok()) << enough.error().full_form();
    EXPECT_EQ(enough->status, 200);
    EXPECT_EQ(enough->body.size(), 4096u);
}

TEST(UpdateVersionTest, ComparesBySemanticPrecedence) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // The last three rows compare pre-release fields one at a time: 2 ranks below 10 as a number,
    // a number ranks below a word, and when all shared fields are equal the shorter list ranks
    // lower.
    const Case cases[] = {
        {"0.6.10", "0.6.9", 1},        // numeric, not textual
        {"0.7.0", "0.6.10", 1},
        {"1.0.0", "1.0.0", 0},
        {"1.0.0+build.7", "1.0.0", 0}, // build metadata does not count
        {"1.0.0-beta", "1.0.0", -1},   // a pre-release ranks below its release
        {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
    };
    for (const auto& c : cases) {
        auto a = parse_version(c.a), b = parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        int got = compare_versions(*a, *b);
        // Only the sign of the result counts, so any positive number becomes 1 and any negative
        // one -1. The next check swaps the operands and expects the opposite sign, which a
        // one-sided comparison would fail.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(-((got > 0) - (got < 0)), (compare_versions(*b, *a) > 0) - (compare_versions(*b, *a) < 0));
    }
    // The list includes a leading zero in the core and in a numeric pre-release field, an empty
    // pre-release, and a 20-digit number above the largest 64-bit value, which must be refused
    // rather than wrapped round.
    for (const char* bad : {"", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.a.0", " 1.0.0",
                            "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateManifestTest, OffersOnlyANewerReleaseForThisPlatform) {
    // The result has three outcomes: an error, success with nothing inside, and success with a
    // release. The signature text here is far too short to be a real one, yet it is passed on
    // unchanged, so reading the manifest does not verify it.
    auto newer = release_on_offer(manifest("0.7.0", "https://u.test/a.tar.gz", "c2ln"), "0.6.10");
    ASSERT_TRUE(newer.ok()) << newer.error().full_form();
    ASSERT_TRUE(newer->has_value());
    EXPECT_EQ((*newer)->version, "0.7.0");
    EXPECT_EQ((*newer)->url, "https://u.test/a.tar.gz");
    EXPECT_EQ((*newer)->signature, "c2ln");
    EXPECT_EQ((*newer)->notes, "Release 0.7.0");
    EXPECT_EQ((*newer)->pub_date, "2025-01-02T03:04:05Z");

    // The same version, an older one and a pre-release of the running one are all successes with
    // an empty value. Being up to date must not look like a failed check.
    for (const char* v : {"0.6.10", "0.6.9", "0.6.10-rc.1"}) {
        auto none = release_on_offer(manifest(v, "https://u.test/a.tar.gz", "c2ln"), "0.6.10");
        ASSERT_TRUE(none.ok()) << v;
        EXPECT_FALSE(none->has_value()) << v;
    }
}

TEST(UpdateManifestTest, RefusesWhatItCannotRead) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The rows also fix the order of the checks. The last two have an empty platform list as well,
    // but the error is about the version, so the version is examined before the platforms.
    const Case cases[] = {
        {"<html>502 Bad Gateway</html>", "the update manifest is not valid JSON"},
        {"[1,2]", "the update manifest is not a JSON object"},
        {R"({"version":"0.7.0"})", "the update manifest lists no platforms"},
        {R"({"version":"0.7.0","platforms":{"darwin-aarch64":{"url":"https://x","signature":"s"}}})",
         "the update manifest offers no release for linux-x86_64"},
        {R"({"version":"0.7.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
         "the update manifest has no text platforms.linux-x86_64.url"},
        {R"({"version":7,"platforms":{}})", "the update manifest has no text version"},
        {R"({"version":"seven","platforms":{}})", "the update manifest's version is not a version: seven"},
    };
    for (const auto& c : cases) {
        auto r = release_on_offer(c.text, "0.6.10");
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().full_form(), c.error) << c.text;
    }
}

class UpdateSignatureTest : public ::testing::Test {
protected:
    // A fatal gtest assertion can't be used in a function that returns a value. A bad key is
    // therefore recorded as a failure and an empty key is returned, so the test goes on without
    // reading a missing result.
    PublicKey key() {
        auto k = parse_public_key(test_key().pubkey);
        EXPECT_TRUE(k.ok()) << k.error().full_form();
        return k.ok() ? *k : PublicKey{};
    }
    // Success becomes the empty string, so a single comparison covers both accepted signatures and
    // the exact refusal text.
    std::string error_of(const std::string& archive, const std::string& sig, const std::string& version) {
        Status s = verify_signature(archive, sig, key(), version);
        return s ? "" : s.error().full_form();
    }
    const std::string data = "the archive's bytes\n";
};

TEST_F(UpdateSignatureTest, AcceptsBothMinisignFormsNamingTheVersion) {
    // The version is the last of three tab-separated fields here and the only field in the next
    // check, so its position must not matter. The legacy form signs the data itself instead of a
    // hash of it, and both have to verify.
    EXPECT_EQ(error_of(data, minisign(test_key(), data, "timestamp:1700000000\tfile:a.tar.gz\tversion:0.7.0"), "0.7.0"),
              "");
    EXPECT_EQ(error_of(data, minisign(test_key(), data, "version:0.7.0", /*legacy=*/true), "0.7.0"), "");
}

TEST_F(UpdateSignatureTest, RefusesAnyMismatch) {
    std::string good = minisign(test_key(), data, "version:0.7.0");
    SigningKey other = make_signing_key();
    struct Case {
        const char* what;
        std::string data, sig, version, error;
    };
    // Each row breaks one thing and expects its own message. The replayed row is correctly signed
    // by the right key and fails only because its comment says 0.6.11 while 0.7.0 is expected. In
    // the row with two versions the second follows a space, not a tab, and still counts.
    const Case cases[] = {
        {"changed data", data + "x", good, "0.7.0", "the update's signature does not match its archive"},
        {"truncated data", data.substr(0, 5), good, "0.7.0", "the update's signature does not match its archive"},
        {"another key", data, minisign(other, data, "version:0.7.0"), "0.7.0", "the update was signed with another key"},
        {"older release replayed", data, minisign(test_key(), data, "version:0.6.11"), "0.7.0",
         "the update's signature is for version 0.6.11, not 0.7.0"},
        {"no version", data, minisign(test_key(), data, "timestamp:1700000000"), "0.7.0",
         "the update's signature names no version"},
        {"two versions", data, minisign(test_key(), data, "version:0.7.0 version:0.6.1"), "0.7.0",
         "the update's signature names more than one version"},
        {"not Base64", data, "%%%", "0.7.0", "the update's signature is not a minisign signature"},
        {"no signature", data, "", "0.7.0", "the update's signature is not a minisign signature"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.data, c.sig, c.version), c.error) << c.what;
}

TEST_F(UpdateSignatureTest, RefusesAnEditedTrustedComment) {
    // Someone turns an old release's signature into one for a newer version.
    std::string sig_file = base64_decoded(minisign(test_key(), data, "version:0.6.11"));
    size_t at = sig_file.find("version:0.6.11");
    ASSERT_NE(at, std::string::npos);
    // The 14 characters of version:0.6.11 are replaced. The signature over the data stays intact,
    // so the refusal must come from the second signature in the file, which also covers the
    // trusted comment.
    sig_file.replace(at, 14, "version:0.7.0");
    EXPECT_EQ(error_of(data, base64(sig_file), "0.7.0"), "the update's trusted comment does not match its signature");
}

TEST(UpdateKeyTest, ReadsOnlyAMinisignPublicKeyFile) {
    EXPECT_TRUE(parse_public_key(test_key().pubkey).ok());
    std::string pub = read_file(test_key().pub_file);
    std::string key_line = pub.substr(pub.find('\n') + 1);
    // In turn: nothing at all, a key line without its comment line, a key line that decodes to
    // only 3 bytes, and a file that lost its start. Cutting 4 Base64 characters removes exactly 3
    // bytes, so the last one still decodes but no longer begins with the expected comment.
    for (const std::string& bad : {std::string(""), base64(key_line), base64("untrusted comment: x\nAAAA\n"),
                                   test_key().pubkey.substr(4)})
        EXPECT_FALSE(parse_public_key(bad).ok()) << bad;
}

TEST(UpdateArchiveTest, UnpacksTheTwoProgramsOfUstarAndGnuArchives) {
    for (const char* format : {"--format=ustar", "--format=gnu"}) {
        // The archive helper takes a sorted map, so noverra is packed before noverra-app whatever
        // order is written here. The contents differ so that swapped programs would show.
        auto files = unpack_update(make_archive({{"noverra-app", "new app\n"}, {"noverra", "new cli\n"}}, {format}));
        ASSERT_TRUE(files.ok()) << format << ": " << files.error().full_form();
        EXPECT_EQ(files->app, "new app\n");
        EXPECT_EQ(files->cli, "new cli\n");
    }
}

TEST(UpdateArchiveTest, RefusesAnythingButTheTwoProgramsAsRegularFiles) {
    struct Case {
        const char* what;
        std::string archive, error;
    };
    std::string good = make_archive({{"noverra-app", "a"}, {"noverra", "c"}});
    // The symlink: prefix makes the helper pack a link instead of a file. For the two path rows,
    // -P stops tar from stripping the leading ../ or /, and the pattern ends in $ so that
    // noverra-app keeps its name.
    const Case cases[] = {
        {"a third file", make_archive({{"noverra-app", "a"}, {"noverra", "c"}, {"install.sh", "x"}}),
         "the update archive holds an unexpected file: install.sh"},
        {"a missing program", make_archive({{"noverra-app", "a"}}), "the update archive lacks noverra"},
        {"a link", make_archive({{"noverra-app", "a"}, {"noverra", "symlink:/bin/sh"}}),
         "the update archive holds something other than a regular file: noverra"},
        {"a parent path", make_archive({{"noverra-app", "a"}, {"noverra", "c"}},
                                       {"--format=ustar", "-P", "--transform=s,^noverra$,../noverra,"}),
         "the update archive holds an unexpected file: ../noverra"},
        {"an absolute path", make_archive({{"noverra-app", "a"}, {"noverra", "c"}},
                                          {"--format=ustar", "-P", "--transform=s,^noverra$,/usr/bin/noverra,"}),
         "the update archive holds an unexpected file: /usr/bin/noverra"},
        {"a cut archive", good.substr(0, good.size() / 2), "the update archive is not a complete .tar.gz"},
        {"not gzip", "PK\x03\x04 not a tarball", "the update archive is not a complete .tar.gz"},
    };
    for (const auto& c : cases) {
        auto r = unpack_update(c.archive);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().full_form(), c.error) << c.what;
    }
}

class UpdateInstallTest : public ::testing::Test {
protected:
    // The two programs get different modes on purpose: one mode applied to both after an install
    // would then be noticed.
    void SetUp() override {
        folder = fresh_test_dir("install");
        write_file(folder / "noverra-app", "old app");
        write_file(folder / "noverra", "old cli");
        ::chmod((folder / "noverra-app").c_str(), 0750);
        ::chmod((folder / "noverra").c_str(), 0755);
    }
    // After a failure the folder stays on disk, so what the install left there can be inspected.
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(folder);
    }
    std::vector<std::string> names() {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(folder)) v.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are compared
        // with a literal list.
        std::sort(v.begin(), v.end());
        return v;
    }
    // The update always claims to be 0.7.0 and is signed over exactly these archive bytes. A
    // comment naming another version therefore gives a valid signature for the wrong release.
    app::ReadyUpdate signed_update(const std::string& archive, const std::string& comment) {
        return {"0.7.0", "", std::nullopt, archive, minisign(test_key(), archive, comment)};
    }
    fs::path folder;
};

TEST_F(UpdateInstallTest, ReplacesBothProgramsKeepingTheirPermissions) {
    std::string archive = make_archive({{"noverra-app", "new app"}, {"noverra", "new cli"}});
    auto key = parse_public_key(test_key().pubkey);
    ASSERT_TRUE(key.ok());
    Status s = install_update_into(signed_update(archive, "version:0.7.0"), *key, folder);
    ASSERT_TRUE(s.ok()) << s.error().full_form();
    EXPECT_EQ(read_file(folder / "noverra-app"), "new app");
    EXPECT_EQ(read_file(folder / "noverra"), "new cli");
    // The archive helper packs both files as 0755, so 0750 here shows that the mode comes from the
    // file being replaced and not from the archive.
    EXPECT_EQ(fs::status(folder / "noverra-app").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(folder / "noverra").permissions(), fs::perms(0755));
    EXPECT_EQ(names(), (std::vector<std::string>{"noverra", "noverra-app"})) << "no staged file left behind";
}

TEST_F(UpdateInstallTest, WritesNothingUnlessTheSignatureAndVersionHold) {
    std::string archive = make_archive({{"noverra-app", "new app"}, {"noverra", "new cli"}});
    auto key = parse_public_key(test_key().pubkey);
    ASSERT_TRUE(key.ok());
    app::ReadyUpdate replayed = signed_update(archive, "version:0.6.11");
    // Signed properly first; the archive is swapped on the next line while the old signature
    // stays, so only the bytes disagree.
    app::ReadyUpdate tampered = signed_update(archive, "version:0.7.0");
    tampered.archive = make_archive({{"noverra-app", "evil app"}, {"noverra", "evil cli"}});
    // Signature and version both hold for this one, so the refusal has to come from unpacking,
    // which must also finish before anything is written.
    app::ReadyUpdate unpackable = signed_update("not an archive", "version:0.7.0");
    for (const auto* u : {&replayed, &tampered, &unpackable}) {
        EXPECT_FALSE(install_update_into(*u, *key, folder).ok());
        EXPECT_EQ(read_file(folder / "noverra-app"), "old app");
        EXPECT_EQ(read_file(folder / "noverra"), "old cli");
        EXPECT_EQ(names(), (std::vector<std::string>{"noverra", "noverra-app"}));
    }
}

TEST_F(UpdateInstallTest, AMissingFolderFailsBeforeAnyProgramIsReplaced) {
    // This takes programs that are already unpacked, so no signature or archive is involved and
    // the missing folder is the only reason to fail.
    Status s = install_files({"new app", "new cli"}, folder / "gone");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().short_form(), "installing the update");
    EXPECT_EQ(read_file(folder / "noverra-app"), "old app");
}

TEST(UpdateLocationTest, TranslocationIsToldBeforeADiskImage) {
    struct Case {
        std::optional<fs::path> exe;
        const char* location;
    };
    // The path under /Volumes/AppTranslocation fits both descriptions and must be told as
    // translocated. /home/u/Volumes shows that Volumes counts only at the root, and an unknown
    // executable path is treated as ok.
    const Case cases[] = {
        {std::nullopt, "ok"},
        {fs::path("/opt/noverra/noverra-app"), "ok"},
        {fs::path("/Volumes/Noverra/Noverra.app/Contents/MacOS/noverra-app"), "disk_image"},
        {fs::path("/private/var/folders/x/AppTranslocation/Y/d/Noverra.app/Contents/MacOS/noverra-app"),
         "translocated"},
        {fs::path("/Volumes/AppTranslocation/Noverra.app/Contents/MacOS/noverra-app"), "translocated"},
        {fs::path("/home/u/Volumes/noverra-app"), "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(location_of(c.exe), c.location) << (c.exe ? c.exe->string() : "none");
    EXPECT_EQ(location_of(running_executable()), "ok");
}

TEST(UpdateRelaunchTest, OpensANewInstanceOfABundleOnly) {
    // The bundle is three levels above the executable, and it is accepted only when the folders
    // between are spelled exactly Contents and MacOS. A folder named just .app has no name before
    // the suffix and is refused.
    EXPECT_EQ(bundle_of("/Applications/Noverra.app/Contents/MacOS/noverra-app"), fs::path("/Applications/Noverra.app"));
    for (const char* exe : {"/Applications/Noverra/Contents/MacOS/noverra-app",   // parent not named .app
                            "/Applications/Noverra.app/Contents/macos/noverra-app",  // case counts
                            "/Applications/Noverra.app/Content/MacOS/noverra-app",
                            "/Applications/.app/Contents/MacOS/noverra-app", "/usr/bin/noverra-app"})
        EXPECT_FALSE(bundle_of(exe)) << exe;

    std::map<std::string, std::string> env{{"NOVERRA_HOME", "/data/n"}, {"CLAUDE_CONFIG_DIR", ""}};
    // The lookup holds env by reference, so the later assignments to env change what it finds.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // A variable that is set but empty is left out, just like one that is not set.
    EXPECT_EQ(open_arguments("/Applications/Noverra.app", lookup),
              (std::vector<std::string>{"-n", "--env", "NOVERRA_HOME=/data/n", "/Applications/Noverra.app"}));
    env = {{"CLAUDE_CONFIG_DIR", "/c"}, {"NOVERRA_HOME", "/h"}};
    // The arguments keep a fixed order with NOVERRA_HOME first, although the map sorts it second.
    // The bundle path comes last, after all the options.
    EXPECT_EQ(open_arguments("/A.app", lookup),
              (std::vector<std::string>{"-n", "--env", "NOVERRA_HOME=/h", "--env", "CLAUDE_CONFIG_DIR=/c", "/A.app"}));
    // These two bytes are not valid UTF-8. Such a value is dropped and the app is still opened
    // without it.
    env = {{"NOVERRA_HOME", "\xff\xfe"}};
    EXPECT_EQ(open_arguments("/A.app", lookup), (std::vector<std::string>{"-n", "/A.app"}));
}

}  // namespace
}  // namespace noverra::test
