/*
 * Follows a signed rule bundle through its life: Verify checks the signature, Install checks the
 * bundle and stores it, Active picks the rules to use, and Reset goes back to the built-in ones.
 * The Bundles fixture gives each test a state directory of its own and puts Signer's key into the
 * global PublicKeys; the Keys tests set that list themselves or look at it as shipped. What is
 * installed lives in files: a bundle and a .sig for each version, and an active file with the
 * version in use. When that bundle cannot be used, Active still succeeds, with the built-in rules
 * and a warning.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/seam.hpp"
#include "base/text.hpp"
#include "builtin/builtin.hpp"
#include "rulesupdate/detail.hpp"
#include "rulesupdate/fixture.hpp"
#include "rulesupdate/rulesupdate.hpp"
#include "testkit/testkit.hpp"

namespace kirv::rulesupdate {
namespace {

using testing::BundleDoc;
using testing::Bytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::KeyPair;
using ::testing::StartsWith;
using testkit::Exists;
using testkit::ModeOf;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

// Lies above BundleDoc's default minimum of 1.0.0 and below the 1.5 that the refusal cases ask
// for.
constexpr std::string_view kirvVersion = "1.4.2";

// Keys are made once: Ed25519 key generation is cheap, but one key for the
// whole run keeps the cases about "another key" explicit.
const KeyPair& Signer() {
  static const KeyPair k;
  return k;
}

// A real key that the Bundles fixture leaves out of PublicKeys: its signatures are well formed but
// not trusted there.
const KeyPair& Stranger() {
  static const KeyPair k;
  return k;
}

class Bundles : public ::testing::Test {
 protected:
  // tmp_ is declared before e_ and so exists by the time this initialiser uses it. The state
  // directory is named but not created, which lets tests check that looking or a refused install
  // leaves nothing behind.
  Bundles() : e_(env::New(tmp_ / "home")) { e_.StateDir = tmp_ / "state"; }

  struct Signed {
    std::string bundle;
    std::string sig;
  };
  // The signature covers the bundle's bytes alone; the newline belongs to the signature text, and
  // Install has to cope with it.
  static Signed Make(std::string_view version, std::string_view minKirv = "1.0.0") {
    std::string bundle = Bytes(BundleDoc(version, minKirv));
    return {bundle, Signer().Sign(bundle) + "\n"};
  }

  std::string InstallError(const Signed& s, std::string_view kirv = kirvVersion) {
    auto b = Install(e_, s.bundle, s.sig, kirv);
    EXPECT_FALSE(b) << "installed " << (b ? b->Version : "");
    return b ? std::string() : b.error().Message();
  }

  // Active is expected to succeed even when the stored bundle is unusable, because the reason
  // comes in Warning and not as an error.
  Rules ActiveRules() {
    auto r = Active(e_);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Rules{};
  }

  // Stores a bundle as if it had been installed under version, without any
  // of Install's checks.
  void Store(std::string_view version, const Signed& s) {
    // Files of earlier calls stay in place, but the active file is overwritten, so the latest call
    // decides which bundle is loaded.
    testkit::MakeDirs(rulesDir(e_), 0700);
    WriteFile(bundleFile(e_, version), s.bundle, 0600);
    WriteFile(bundleFile(e_, version) + ".sig", s.sig, 0600);
    WriteFile(activeFile(e_), std::string(version) + "\n", 0600);
  }

  // The fields that describe a bundle must be blank, so that nothing of a refused bundle shows
  // through. The version here is that of the built-in rules and has to be changed along with them.
  void ExpectBuiltIn(const Rules& r, std::string_view warning) {
    EXPECT_EQ(r.Source, "embedded");
    EXPECT_EQ(r.Version, "2026.11.8.1");
    EXPECT_FALSE(r.Protect.has_value());
    EXPECT_FALSE(r.Created.has_value());
    EXPECT_EQ(r.MinKirv, "");
    EXPECT_EQ(r.File, "");
    EXPECT_EQ(r.Warning, warning);
    EXPECT_TRUE(r.Cleaners.ReadFile("apps.yml"));
    EXPECT_TRUE(r.Purge.ReadFile("types.yml"));
  }

  std::string Refused(std::string_view version, std::string_view why) {
    return fmt::format("using the built-in rules, not the installed rules {}: {} (see kirv rules status)", version,
                       why);
  }

  TempDir tmp_;
  env::Env e_;
  // The placeholder stands beside a real key to show that it is skipped: installs in these tests
  // succeed with it in the list.
  Override<std::vector<std::string>> keys_{PublicKeys, {std::string(PlaceholderKey), Signer().PublicBase64()}};
};

TEST_F(Bundles, NothingInstalledMeansBuiltIn) {
  // A missing active file is the normal state before the first install, hence no warning.
  ExpectBuiltIn(ActiveRules(), "");
  EXPECT_FALSE(Exists(e_.StateDir)) << "looking creates nothing";
}

TEST_F(Bundles, ASignedBundleInstallsAndBecomesActive) {
  Signed s = Make("2026.12.1", "1.2");
  auto b = Install(e_, s.bundle, s.sig, kirvVersion);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Version, "2026.12.1");

  // The paths are spelled out instead of taken from bundleFile and activeFile, so the layout on
  // disk is tested too.
  const std::string file = e_.StateDir + "/rules/2026.12.1.json";
  EXPECT_EQ(ReadFile(file), s.bundle);
  EXPECT_EQ(ReadFile(file + ".sig"), s.sig);
  EXPECT_EQ(ReadFile(e_.StateDir + "/rules/active"), "2026.12.1\n");
  EXPECT_EQ(ModeOf(e_.StateDir + "/rules"), 0700u);
  for (const std::string& f : {file, file + ".sig", e_.StateDir + "/rules/active"}) EXPECT_EQ(ModeOf(f), 0600u) << f;

  Rules r = ActiveRules();
  EXPECT_EQ(r.Source, "bundle");
  EXPECT_EQ(r.Version, "2026.12.1");
  ASSERT_TRUE(r.Created.has_value());
  EXPECT_EQ(timefmt::RFC3339UTC(*r.Created), "2026-12-01T09:30:00Z");
  EXPECT_EQ(r.MinKirv, "1.2");
  EXPECT_EQ(r.File, file);
  EXPECT_EQ(r.Warning, "");
  // Protect has a value only when the rules come from a bundle; ExpectBuiltIn checks that it is
  // empty otherwise.
  ASSERT_TRUE(r.Protect.has_value());
  EXPECT_EQ(*r.Protect->ReadFile("core.yml"), *builtin::FS().ReadFile("protect/core.yml"));
  EXPECT_EQ(*r.Cleaners.ReadFile("dev.yml"), *builtin::FS().ReadFile("cleaners/dev.yml"));
  EXPECT_EQ(*r.Purge.ReadFile("types.yml"), *builtin::FS().ReadFile("purge/types.yml"));
}

TEST_F(Bundles, ANewerBundleReplacesAnInstalledOne) {
  // The bundle and the signature come from two calls of Make. They still fit together because
  // Ed25519 is deterministic: the same key and bytes give the same signature.
  ASSERT_TRUE(Install(e_, Make("2026.12.1").bundle, Make("2026.12.1").sig, kirvVersion));
  EXPECT_EQ(InstallError(Make("2026.12.1")), "version 2026.12.1 is not newer than the rules in use (bundle 2026.12.1)");
  // The missing fourth part of 2026.12.1 counts as 0, so 2026.12.1.0 is equal to it and not newer.
  EXPECT_EQ(InstallError(Make("2026.12.1.0")),
            "version 2026.12.1.0 is not newer than the rules in use (bundle 2026.12.1)");

  Signed next = Make("2027.1");
  ASSERT_TRUE(Install(e_, next.bundle, next.sig, kirvVersion));
  EXPECT_EQ(ActiveRules().Version, "2027.1");
  EXPECT_TRUE(Exists(bundleFile(e_, "2026.12.1"))) << "installed bundles are never deleted";
}

TEST_F(Bundles, RefusedInstallsLeaveNoTrace) {
  Signed good = Make("2026.12.1");
  Signed tampered = good;
  // The new date is valid and has the same length, so the document stays well formed and the
  // signature is what gives the change away.
  tampered.bundle.replace(tampered.bundle.find("2026-12-01"), 10, "2026-12-02");
  Signed foreign{good.bundle, Stranger().Sign(good.bundle)};
  std::string other = Make("2026.12.2").bundle;
  // Both halves are genuine work of Signer, but the signature was made for the other bundle.
  Signed swapped{other, good.sig};

  struct Case {
    std::string name;
    Signed s;
    std::string kirv;
    std::string want;
  };
  // An Ed25519 signature has 64 bytes, so 63 and 65 bytes are refused although they are proper
  // Base64. 2026.11.8 is older than the built-in 2026.11.8.1 because its fourth part counts as 0,
  // and 2026.11.08.1 is the same version because 08 equals 8. v1.4.9-rc2 is below 1.5 since 4 is
  // less than 5, and the message shows it as given.
  std::vector<Case> cases = {
      {"tampered", tampered, "1.4.2", "the signature does not match the bundle"},
      {"another key", foreign, "1.4.2", "the signature does not match the bundle"},
      {"another bundle's signature", swapped, "1.4.2", "the signature does not match the bundle"},
      {"not base64",
       {good.bundle, "this is no signature"},
       "1.4.2",
       "the signature file is not a base64 ed25519 signature"},
      {"empty signature", {good.bundle, ""}, "1.4.2", "the signature file is not a base64 ed25519 signature"},
      {"63 bytes",
       {good.bundle, testing::Base64(std::string(63, 'x'))},
       "1.4.2",
       "the signature file is not a base64 ed25519 signature"},
      {"65 bytes",
       {good.bundle, testing::Base64(std::string(65, 'x'))},
       "1.4.2",
       "the signature file is not a base64 ed25519 signature"},
      {"older", Make("2026.11.8"), "1.4.2",
       "version 2026.11.8 is not newer than the rules in use (embedded 2026.11.8.1)"},
      {"same", Make("2026.11.08.1"), "1.4.2",
       "version 2026.11.08.1 is not newer than the rules in use (embedded 2026.11.8.1)"},
      {"min_kirv too high", Make("2026.12.1", "1.5"), "1.4.2",
       "these rules need Kirv 1.5 or newer; this is Kirv 1.4.2"},
      {"rc of an older release", Make("2026.12.1", "1.5"), "v1.4.9-rc2",
       "these rules need Kirv 1.5 or newer; this is Kirv v1.4.9-rc2"},
      {"signed but broken",
       [] {
         // Signed after the change, so the signature matches and the refusal comes from the checks
         // on the content.
         json::Value doc = BundleDoc("2026.12.1");
         doc["purge"] = json::Value::object();
         std::string bytes = Bytes(doc);
         return Signed{bytes, Signer().Sign(bytes)};
       }(),
       "1.4.2", "purge holds no files; a bundle carries every rule file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InstallError(c.s, c.kirv), c.want) << c.name;
    // Looked at after each case because the cases share one state directory, and a bundle left by
    // one would change the rules in use for the next.
    EXPECT_FALSE(Exists(rulesDir(e_))) << c.name;
  }
  auto b = Install(e_, tampered.bundle, tampered.sig, kirvVersion);
  ASSERT_FALSE(b);
  // Callers can tell a bad signature by this error value and need not compare the text.
  EXPECT_TRUE(b.error().Is(ErrBadSignature));
}

TEST_F(Bundles, SignatureTextIsTrimmedAndMayBeWrapped) {
  Signed s = Make("2026.12.1");
  std::string sig = text::TrimSpace(s.sig);
  // How a Base64 tool that wraps at 64 columns writes the 88 characters.
  std::string wrapped = "\r\n  " + sig.substr(0, 64) + "\n" + sig.substr(64) + "\n\n";
  ASSERT_TRUE(Install(e_, s.bundle, wrapped, kirvVersion));
  // The text is stored untrimmed, so loading has to trim and unwrap it again, which the last check
  // covers.
  EXPECT_EQ(ReadFile(bundleFile(e_, "2026.12.1") + ".sig"), wrapped) << "kept byte for byte";
  EXPECT_EQ(ActiveRules().Source, "bundle");
}

TEST_F(Bundles, ProgramVersionsWithoutANumberPassEveryMinimum) {
  for (std::string_view kirv : {"38ed4fd", "dev"}) {
    // A new directory for each program version: in a shared one the second install would fail, as
    // the same bundle is not newer than itself.
    TempDir other;
    env::Env e = env::New(other.path());
    Signed s = Make("2026.12.1", "999.0");
    auto b = Install(e, s.bundle, s.sig, kirv);
    EXPECT_TRUE(b) << kirv << ": " << b.error().Message();
  }
  // The suffix is cut before comparing, so v1.2.3-rc1 counts as 1.2.3 and just meets this minimum.
  Signed s = Make("2026.12.1", "1.2.3");
  auto b = Install(e_, s.bundle, s.sig, "v1.2.3-rc1");
  EXPECT_TRUE(b) << b.error().Message();
}

TEST_F(Bundles, AChangedBundleFallsBackToBuiltIn) {
  Signed s = Make("2026.12.1");
  ASSERT_TRUE(Install(e_, s.bundle, s.sig, kirvVersion));
  std::string changed = s.bundle;
  // 19 is the length of the searched text, with the one space that the encoder puts after the
  // colon. 1.0.1 is as good a version as 1.0.0, so the signature is what fails.
  changed.replace(changed.find("\"min_kirv\": \"1.0.0\""), 19, "\"min_kirv\": \"1.0.1\"");
  WriteFile(bundleFile(e_, "2026.12.1"), changed, 0600);
  ExpectBuiltIn(ActiveRules(),
                Refused("2026.12.1", "its signature no longer matches; the file changed after it was installed"));
}

TEST_F(Bundles, ABuildWithoutTheKeyFallsBackToBuiltIn) {
  Signed s = Make("2026.12.1");
  ASSERT_TRUE(Install(e_, s.bundle, s.sig, kirvVersion));
  // Sits on top of the fixture's own override. As a local it is destroyed at the end of the test
  // body, before keys_, so the two are undone in reverse order.
  Override<std::vector<std::string>> shipped(PublicKeys, {std::string(PlaceholderKey)});
  ExpectBuiltIn(ActiveRules(), Refused("2026.12.1", "no signing key configured in this build"));
}

TEST_F(Bundles, StoredBundlesAreCheckedAtEveryLoad) {
  // A file that holds another version than its name.
  Store("2026.12.1", Make("2026.12.2"));
  // The signature is good, but it covers the bytes and not the file name, so the version inside
  // must be compared with the name.
  ExpectBuiltIn(ActiveRules(), Refused("2026.12.1", "the file holds version 2026.12.2"));

  // A bundle older than the rules this program carries.
  Store("2026.11.1", Make("2026.11.1"));
  // A bundle gets into this state when the program is updated and then carries newer rules than
  // the ones installed.
  ExpectBuiltIn(ActiveRules(), Refused("2026.11.1", "the built-in rules (2026.11.8.1) are newer"));

  // A bundle this program cannot read, although it is signed.
  json::Value doc = BundleDoc("2026.12.3");
  // The change is made before signing, so the signature matches and the purge loader is what
  // refuses the file.
  doc["purge"]["types.yml"] = "- id: node\n  regenerates: true\n";
  std::string bytes = Bytes(doc);
  Store("2026.12.3", {bytes, Signer().Sign(bytes)});
  Rules r = ActiveRules();
  // Passing r.Warning back makes the warning check trivially true. The other fields are tested
  // here, and the warning by its start below, because its end is the YAML loader's wording.
  ExpectBuiltIn(r, r.Warning);
  EXPECT_THAT(r.Warning, StartsWith("using the built-in rules, not the installed rules 2026.12.3: this Kirv cannot "
                                    "load it: purge: types.yml: yaml: "));

  // A signature file that is gone.
  Store("2026.12.4", Make("2026.12.4"));
  // The bundle itself stays, so the error has to name the .sig file.
  ASSERT_EQ(::unlink((bundleFile(e_, "2026.12.4") + ".sig").c_str()), 0);
  ExpectBuiltIn(ActiveRules(),
                Refused("2026.12.4", "open " + bundleFile(e_, "2026.12.4") + ".sig: no such file or directory"));
}

TEST_F(Bundles, TheActiveFile) {
  testkit::MakeDirs(rulesDir(e_), 0700);

  // Spaces and blank lines around the version are ignored.
  WriteFile(activeFile(e_), "  2026.12.1 \n\n");
  auto v = activeVersion(e_);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "2026.12.1");
  ExpectBuiltIn(ActiveRules(),
                Refused("2026.12.1", "open " + bundleFile(e_, "2026.12.1") + ": no such file or directory"));

  // This is the word Reset writes. It stands for a choice of the built-in rules, so there is no
  // warning.
  WriteFile(activeFile(e_), "embedded\n");
  ExpectBuiltIn(ActiveRules(), "");

  // A word that is not a version is reported as such and not as a bundle file that failed to open.
  // The empty word shows that an active file with just a newline is not treated like a missing
  // one.
  for (std::string word : {"latest", "../../etc/passwd", "2026.12.1 2026.12.2", ""}) {
    WriteFile(activeFile(e_), word + "\n");
    ExpectBuiltIn(ActiveRules(),
                  "using the built-in rules: " + activeFile(e_) + " names " + text::Quote(word) + ", not a version");
  }

  ASSERT_EQ(::unlink(activeFile(e_).c_str()), 0);
  // A directory in the file's place makes the read fail in another way than a missing file does,
  // so Active must warn instead of taking it for nothing installed.
  testkit::MakeDirs(activeFile(e_));
  Rules r = ActiveRules();
  ExpectBuiltIn(r, r.Warning);
  EXPECT_THAT(r.Warning, StartsWith("using the built-in rules: read " + activeFile(e_) + ": "));
}

TEST_F(Bundles, Reset) {
  ASSERT_TRUE(Reset(e_));
  EXPECT_FALSE(Exists(e_.StateDir)) << "nothing is created when nothing was installed";

  Signed s = Make("2026.12.1");
  ASSERT_TRUE(Install(e_, s.bundle, s.sig, kirvVersion));
  ASSERT_TRUE(Reset(e_));
  // Reset rewrites the active file and does not delete it.
  EXPECT_EQ(ReadFile(activeFile(e_)), "embedded\n");
  EXPECT_EQ(ReadFile(bundleFile(e_, "2026.12.1")), s.bundle) << "installed bundles stay";
  ExpectBuiltIn(ActiveRules(), "");

  // The same bundle can be made active again after a reset.
  ASSERT_TRUE(Install(e_, s.bundle, s.sig, kirvVersion));
  // Install compares with the rules in use and not with the bundles on disk. After a reset those
  // are the built-in 2026.11.8.1, so 2026.12.1 is newer once more.
  EXPECT_EQ(ActiveRules().Version, "2026.12.1");
}

TEST_F(Bundles, ResetNeverWritesThroughALink) {
  testkit::MakeDirs(rulesDir(e_), 0700);
  WriteFile(tmp_ / "elsewhere", "keep\n");
  // The active file is now a link to a file outside the rules folder. Reset has to fail here,
  // because writing through the link would replace that file's text with "embedded".
  ASSERT_EQ(::symlink((tmp_ / "elsewhere").c_str(), activeFile(e_).c_str()), 0);
  EXPECT_FALSE(Reset(e_));
  EXPECT_EQ(ReadFile(tmp_ / "elsewhere"), "keep\n");
}

TEST(Keys, AsShippedNoKeyIsConfigured) {
  // A plain TEST without the fixture, so PublicKeys still has its shipped value.
  EXPECT_THAT(PublicKeys, ElementsAre(std::string(PlaceholderKey)));
  EXPECT_FALSE(KeyConfigured());
  auto keys = trustedKeys();
  // No key at all is a valid, empty list and not an error; Verify is the one that turns it into
  // ErrNoKey.
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());

  std::string bundle = Bytes(BundleDoc("2026.12.1"));
  std::string sig = Signer().Sign(bundle);
  auto st = Verify(bundle, sig);
  ASSERT_FALSE(st);
  // The signature is correct for the bundle, yet the answer is that no key exists and not that the
  // signature is bad.
  EXPECT_TRUE(st.error().Is(ErrNoKey));
  EXPECT_EQ(st.error().Message(), "no signing key configured in this build");

  TempDir tmp;
  auto b = Install(env::New(tmp.path()), bundle, sig, kirvVersion);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "no signing key configured in this build");
}

TEST(Keys, EveryKeyMustParse) {
  // One entry that does not parse makes the whole list unusable, even though the other entry is
  // the key that signed the bundle.
  Override<std::vector<std::string>> keys(PublicKeys, {Signer().PublicBase64(), "c2hvcnQ="});
  EXPECT_FALSE(KeyConfigured());
  std::string bundle = Bytes(BundleDoc("2026.12.1"));
  auto st = Verify(bundle, Signer().Sign(bundle));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "public key in this build: \"c2hvcnQ=\" is not a base64 ed25519 public key");
}

TEST(Keys, AnyTrustedKeyMayHaveSigned) {
  // The space and newline around the second key must be trimmed before it is decoded.
  Override<std::vector<std::string>> keys(PublicKeys,
                                          {Stranger().PublicBase64(), " " + Signer().PublicBase64() + "\n"});
  EXPECT_TRUE(KeyConfigured());
  std::string bundle = Bytes(BundleDoc("2026.12.1"));
  EXPECT_TRUE(Verify(bundle, Signer().Sign(bundle)));
  EXPECT_TRUE(Verify(bundle, Stranger().Sign(bundle)));
  // White space after the object is fine for Check, but the signature covers all bytes, so one
  // added space breaks it.
  auto st = Verify(bundle + " ", Signer().Sign(bundle));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrBadSignature));
}

TEST(Keys, ParsePublicKey) {
  std::string good = Signer().PublicBase64();
  // 32 bytes are ten groups of three and two bytes over, which makes 44 characters ending in a
  // single =. The bad keys below are cut and patched at these positions.
  ASSERT_EQ(good.size(), 44u);
  ASSERT_EQ(good.back(), '=');
  auto k = ParsePublicKey("\t" + good + " \n");
  ASSERT_TRUE(k) << k.error().Message();
  // Encoding the parsed bytes again must give the text it came from, without the white space.
  EXPECT_EQ(testing::Base64(std::string_view(reinterpret_cast<const char*>(k->data()), k->size())), good);

  // 31 and 33 bytes also encode to 44 characters, so the length of the text cannot tell them from
  // a key and the decoded size has to be checked. The others have too little, too much or
  // misplaced padding, a character outside the alphabet, or no key at all.
  for (std::string bad : {testing::Base64(std::string(31, 'k')), testing::Base64(std::string(33, 'k')),
                          good.substr(0, 43), good.substr(0, 43) + "==", good.substr(0, 42) + "!=",
                          "=" + good.substr(1), std::string(""), std::string("not a key")}) {
    auto r = ParsePublicKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), text::Quote(bad) + " is not a base64 ed25519 public key");
  }
}

}  // namespace
}  // namespace kirv::rulesupdate
