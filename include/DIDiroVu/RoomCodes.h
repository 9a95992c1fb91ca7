/// \file
/// Codes a host sees: window notices and event sink payload codes.
#ifndef DIDIROVU_ROOMCODES_H_
#define DIDIROVU_ROOMCODES_H_

/// First parameter of a window notice; the second is given with each.
enum RoomNotice {
  NOTIFY_LOGGED_IN = 1,     ///< value 0; the login succeeded, the member table is filled
  NOTIFY_DISCONNECTED = 2,  ///< value 0; a started login failed, or the link was lost
  NOTIFY_USER_JOINED = 3,   ///< value: the member's user id
  NOTIFY_USER_LEFT = 4,     ///< value: the member's user id
};

/// First argument of IRoomEventSink::OnPayload.
enum RoomPayloadCode {
  EVT_CTRL_PAYLOAD = 55,  ///< a control-lane payload, on the control worker
  EVT_DATA_PAYLOAD = 56,  ///< a data-lane payload, on the data worker
};

#endif  // DIDIROVU_ROOMCODES_H_
