// The binary interface of the QQ platform's message DLL
// ("QQGameProcMsgHelper.dll") as the loader uses it. The classes mirror the
// DLL's virtual tables: the order of the methods is the contract, so no
// method may be added, removed or moved, and neither class has a virtual
// destructor (the DLL releases its object through its own export).
#pragma once

#include <cstdint>

class IClientProcMsgEventHandler {
 public:
  // The first three carry nothing the loader acts on.
  virtual void OnConnectSucc() = 0;
  virtual void OnConnectFailed(int32_t reason) = 0;
  virtual void OnConnectionDestroyed() = 0;
  // An incoming message: type, data length and data (qq_protocol.h).
  virtual void OnReceiveMsg(int32_t sender, const uint8_t* message) = 0;

 protected:
  ~IClientProcMsgEventHandler() = default;
};

class IClientProcMsgObject {
 public:
  virtual bool Initialize() = 0;
  // Opens the channel named by the PROCPARA text (ANSI, NUL-terminated).
  virtual bool Connect(const char* procpara) = 0;
  // Not used by the loader.
  virtual void Reserved3() = 0;
  virtual void Reserved4() = 0;
  // Sends `length` bytes of a message; 0 on success.
  virtual int32_t SendMsg(int32_t length, const uint8_t* message) = 0;
  virtual void SetEventHandler(IClientProcMsgEventHandler* handler) = 0;

 protected:
  ~IClientProcMsgObject() = default;
};

// The DLL's exports "CreateClientProcMsgObject" and "ReleaseClientProcMsgObject".
extern "C" {
typedef IClientProcMsgObject* (*CreateClientProcMsgObjectFn)();
typedef void (*ReleaseClientProcMsgObjectFn)(IClientProcMsgObject* object);
}
