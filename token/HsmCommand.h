#pragma once

#include <cstdint>

// Opcodes of the key's protocol, sent as the instruction byte of a frame.
// LoginUser, GenerateKey, CopyKey and InitSo are never sent by the host;
// they only occur in the key's event log.
enum class HsmCommand : std::uint8_t {
    InitCo = 2,
    GetInfo = 16,
    GetMemoryMap = 18,
    OpenSession = 32,
    CloseSession = 36,
    Login = 38,
    LoginUser = 39,
    LoginSo = 40,
    Logout = 42,
    ReadPage = 50,
    SetPassword = 64,
    GenerateKey = 66,
    ImportKey = 68,
    ExportKey = 70,
    ErasePage = 72,
    WritePage = 74,
    CopyKey = 76,
    GetKeyInfo = 80,
    InitSo = 100,
    SetSecurityParams = 102,
    UnlockCo = 104,
    SetOpTime = 160,
    ReadLog = 162,
    ResetSessions = 166,
    AuthDevice = 240,
    KeyAttestate = 241,
};
