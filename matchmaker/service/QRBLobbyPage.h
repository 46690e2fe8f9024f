#pragma once

#include "QRBHttpServer.h"

#include <QByteArray>

/// \brief The lobby's page for an office's shared screen: one HTML document with its style and
/// script inline, which polls /lobby with its ETag every second. Its Content-Security-Policy
/// allows that style and script by their hashes and nothing else, and names are only ever set
/// as text, so that what a player types stays text.
class QRBLobbyPage final
{
public:
    QRBLobbyPage() = delete;

    /// The page as it is served, headers and all; built once.
    static const QRBHttpServer::Response &response();
    /// The Content-Security-Policy sent with it.
    static QByteArray contentSecurityPolicy();
};
