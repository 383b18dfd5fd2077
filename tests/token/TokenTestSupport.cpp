/*
 * Gives each test a freshly reset script whose faults become test failures, and each fake-key test
 * its own key and clock; LogIn then sets the same key and counter on the token and the fake key.
 */
#include "TokenTestSupport.h"

namespace tt {

void ScriptedTest::SetUp()
{
    scripted::Script::Reset();
    scripted::Script::OnFault([](const std::string& what) { ADD_FAILURE() << what; });
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_), SCARD_S_SUCCESS);
}

void FakeKeyTest::SetUp()
{
    ScriptedTest::SetUp();
    key_ = std::make_shared<FakeKey>();
    clock_ = std::make_shared<TestClock>();
    // Info is encoded when the request arrives, so a test can still change it before opening the
    // key.
    key_->On[16] = [this](const Frame&) { return FakeKey::Result{0, Info.Encode()}; };
}

void FakeKeyTest::LogIn(BaseHsm& token, const Bytes& key, const Bytes& counter, SessionState role)
{
    PutSessionKeys(token, key, counter);
    token.SessionState = role;
    key_->MacKey = key;
    key_->Stream = std::make_unique<Keystream>(key, counter);
}

std::vector<Frame> FakeKeyTest::TakeReceived()
{
    auto out = std::move(key_->Received);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    key_->Received.clear();
    return out;
}

void ScriptedTest::TearDown()
{
    SCardReleaseContext(context_);
    scripted::Script::Reset();
}

} // namespace tt
