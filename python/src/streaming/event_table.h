#pragma once

// The one table of the streaming event classes: per class its name, its `kind` text, its
// fields (in declaration order, with their C++ types) and the fields its repr shows. The
// buffered copy, the Python classes, their getters, reprs and registration all expand it.
//
// Field types: I32, I64, U64, U8, F64, Str, Bytes, Contract (a plain copy of the core
// contract in the buffered event, a `ContractRef` object in the Python one), and Removed (a
// copy of a core subscription or nothing; a `Subscription` object or None).
// Repr formats: Int (plain decimal), Float (plain float form), Quoted (quoted text).

// X(Name, kind)
#define QUOTARCH_STREVO_EVENT_CLASSES(X)          \
  X(Connected, "connected")                       \
  X(ContractAssigned, "contract_assigned")        \
  X(Disconnected, "disconnected")                 \
  X(Error, "error")                               \
  X(LoginSuccess, "login_success")                \
  X(MarketClose, "market_close")                  \
  X(MarketOpen, "market_open")                    \
  X(Ohlcvc, "ohlcvc")                             \
  X(OpenInterest, "open_interest")                \
  X(Ping, "ping")                                 \
  X(Quote, "quote")                               \
  X(Reconnected, "reconnected")                   \
  X(ReconnectedServer, "reconnected_server")      \
  X(Reconnecting, "reconnecting")                 \
  X(ReqResponse, "req_response")                  \
  X(Restart, "restart")                           \
  X(ServerError, "server_error")                  \
  X(Trade, "trade")                               \
  X(UnknownControl, "unknown_control")            \
  X(UnknownFrame, "unknown_frame")

// F(Class, field, Type), in the order of the Python attributes.
#define QUOTARCH_STREVO_FIELDS_Connected(F)
#define QUOTARCH_STREVO_FIELDS_ContractAssigned(F) F(ContractAssigned, id, I32) F(ContractAssigned, contract, Contract)
#define QUOTARCH_STREVO_FIELDS_Disconnected(F) F(Disconnected, reason, I32)
#define QUOTARCH_STREVO_FIELDS_Error(F) F(Error, message, Str)
#define QUOTARCH_STREVO_FIELDS_LoginSuccess(F) F(LoginSuccess, permissions, Str)
#define QUOTARCH_STREVO_FIELDS_MarketClose(F)
#define QUOTARCH_STREVO_FIELDS_MarketOpen(F)
#define QUOTARCH_STREVO_FIELDS_Ohlcvc(F)                                                          \
  F(Ohlcvc, contract, Contract) F(Ohlcvc, ms_of_day, I32) F(Ohlcvc, open, F64) F(Ohlcvc, high, F64) \
  F(Ohlcvc, low, F64) F(Ohlcvc, close, F64) F(Ohlcvc, volume, I64) F(Ohlcvc, count, I64)           \
  F(Ohlcvc, date, I32) F(Ohlcvc, received_at_ns, U64)
#define QUOTARCH_STREVO_FIELDS_OpenInterest(F)                                                 \
  F(OpenInterest, contract, Contract) F(OpenInterest, ms_of_day, I32)                         \
  F(OpenInterest, open_interest, I32) F(OpenInterest, date, I32) F(OpenInterest, received_at_ns, U64)
#define QUOTARCH_STREVO_FIELDS_Ping(F) F(Ping, payload, Bytes)
#define QUOTARCH_STREVO_FIELDS_Quote(F)                                                        \
  F(Quote, contract, Contract) F(Quote, ms_of_day, I32) F(Quote, bid_size, I32)               \
  F(Quote, bid_exchange, I32) F(Quote, bid, F64) F(Quote, bid_condition, I32)                  \
  F(Quote, ask_size, I32) F(Quote, ask_exchange, I32) F(Quote, ask, F64)                      \
  F(Quote, ask_condition, I32) F(Quote, date, I32) F(Quote, received_at_ns, U64)
#define QUOTARCH_STREVO_FIELDS_Reconnected(F)
#define QUOTARCH_STREVO_FIELDS_ReconnectedServer(F)
#define QUOTARCH_STREVO_FIELDS_Reconnecting(F) \
  F(Reconnecting, reason, I32) F(Reconnecting, attempt, I32) F(Reconnecting, delay_ms, U64)
#define QUOTARCH_STREVO_FIELDS_ReqResponse(F) \
  F(ReqResponse, req_id, I32) F(ReqResponse, result, I32) F(ReqResponse, removed, Removed)
#define QUOTARCH_STREVO_FIELDS_Restart(F)
#define QUOTARCH_STREVO_FIELDS_ServerError(F) F(ServerError, message, Str)
#define QUOTARCH_STREVO_FIELDS_Trade(F)                                                          \
  F(Trade, contract, Contract) F(Trade, ms_of_day, I32) F(Trade, sequence, I32)                 \
  F(Trade, ext_condition1, I32) F(Trade, ext_condition2, I32) F(Trade, ext_condition3, I32)      \
  F(Trade, ext_condition4, I32) F(Trade, condition, I32) F(Trade, size, I32)                    \
  F(Trade, exchange, I32) F(Trade, price, F64) F(Trade, condition_flags, I32)                   \
  F(Trade, price_flags, I32) F(Trade, volume_type, I32) F(Trade, records_back, I32)             \
  F(Trade, date, I32) F(Trade, received_at_ns, U64)
#define QUOTARCH_STREVO_FIELDS_UnknownControl(F)
#define QUOTARCH_STREVO_FIELDS_UnknownFrame(F) F(UnknownFrame, code, U8) F(UnknownFrame, payload, Bytes)

// R(field, Format), in the order the repr shows them.
#define QUOTARCH_STREVO_REPR_Connected(R)
#define QUOTARCH_STREVO_REPR_ContractAssigned(R) R(id, Int)
#define QUOTARCH_STREVO_REPR_Disconnected(R) R(reason, Int)
#define QUOTARCH_STREVO_REPR_Error(R) R(message, Quoted)
#define QUOTARCH_STREVO_REPR_LoginSuccess(R) R(permissions, Quoted)
#define QUOTARCH_STREVO_REPR_MarketClose(R)
#define QUOTARCH_STREVO_REPR_MarketOpen(R)
#define QUOTARCH_STREVO_REPR_Ohlcvc(R) \
  R(ms_of_day, Int) R(open, Float) R(high, Float) R(low, Float) R(close, Float) R(volume, Int)
#define QUOTARCH_STREVO_REPR_OpenInterest(R) R(ms_of_day, Int) R(open_interest, Int) R(date, Int)
#define QUOTARCH_STREVO_REPR_Ping(R)
#define QUOTARCH_STREVO_REPR_Quote(R) \
  R(ms_of_day, Int) R(bid_size, Int) R(bid_exchange, Int) R(bid, Float) R(bid_condition, Int) R(ask_size, Int)
#define QUOTARCH_STREVO_REPR_Reconnected(R)
#define QUOTARCH_STREVO_REPR_ReconnectedServer(R)
#define QUOTARCH_STREVO_REPR_Reconnecting(R) R(reason, Int) R(attempt, Int) R(delay_ms, Int)
#define QUOTARCH_STREVO_REPR_ReqResponse(R) R(req_id, Int) R(result, Int)
#define QUOTARCH_STREVO_REPR_Restart(R)
#define QUOTARCH_STREVO_REPR_ServerError(R) R(message, Quoted)
#define QUOTARCH_STREVO_REPR_Trade(R)                                                                   \
  R(ms_of_day, Int) R(sequence, Int) R(ext_condition1, Int) R(ext_condition2, Int) R(ext_condition3, Int) \
  R(ext_condition4, Int)
#define QUOTARCH_STREVO_REPR_UnknownControl(R)
#define QUOTARCH_STREVO_REPR_UnknownFrame(R) R(code, Int)
