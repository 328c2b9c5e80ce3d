// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
'use strict';
// Preloaded into the stand-in server for the benchmark (node --require).
// The stand-in's CONNECT tunnel opens its upstream connection with Nagle's
// algorithm on; small TLS and HTTP/2 records then wait for the peer's
// delayed acknowledgement, which adds 40 ms to about every second run of
// any client and hides everything the benchmark measures. Real servers and
// proxies send at once, and so does every socket the stand-in opens here.
const net = require('node:net');

const connect = net.Socket.prototype.connect;
net.Socket.prototype.connect = function connectWithoutDelay(...args) {
  const socket = connect.apply(this, args);
  socket.setNoDelay(true);
  return socket;
};
