<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es">
<context>
    <name>QRBHttpExchange</name>
    <message>
        <source>The answer is too large</source>
        <translation>La respuesta es demasiado grande</translation>
    </message>
    <message>
        <source>The answer&apos;s header is too large</source>
        <translation>La cabecera de la respuesta es demasiado grande</translation>
    </message>
    <message>
        <source>The server closed the connection before the answer was complete</source>
        <translation>El servidor cerró la conexión antes de completar la respuesta</translation>
    </message>
    <message>
        <source>The server stopped answering</source>
        <translation>El servidor ha dejado de responder</translation>
    </message>
    <message>
        <source>The server took too long to answer</source>
        <translation>El servidor tardó demasiado en responder</translation>
    </message>
    <message>
        <source>The server&apos;s answer is not HTTP</source>
        <translation>La respuesta del servidor no es HTTP</translation>
    </message>
</context>
<context>
    <name>QRBLobbyAnnouncer</name>
    <message>
        <source>Someone is waiting for a match</source>
        <extracomment>Summary of the desktop notification when another player&apos;s request starts to wait.</extracomment>
        <translation>Alguien espera una partida</translation>
    </message>
    <message>
        <source>%1, %2</source>
        <extracomment>Body of that notification: the names (%1) and the match type (%2) of the request.</extracomment>
        <translation>%1, %2</translation>
    </message>
    <message>
        <source>singles</source>
        <translation>individual</translation>
    </message>
    <message>
        <source>doubles</source>
        <translation>dobles</translation>
    </message>
</context>
<context>
    <name>QRBMatchAnnouncer</name>
    <message>
        <source>A match has been proposed at: %1</source>
        <extracomment>Summary of the desktop notification; %1 is the table&apos;s name as the server sends it.</extracomment>
        <translation>Partida propuesta en la mesa: %1</translation>
    </message>
    <message>
        <source>%1 vs %2</source>
        <extracomment>Body of the desktop notification: the two teams&apos; names.</extracomment>
        <translation>%1 contra %2</translation>
    </message>
</context>
<context>
    <name>QRBMatchFoundController</name>
    <message>
        <source>Match Found</source>
        <translation>Partida encontrada</translation>
    </message>
    <message>
        <source>Table</source>
        <extracomment>Accessible description of the line that says at which game table the match is</extracomment>
        <translation>Mesa</translation>
    </message>
    <message>
        <source>First team&apos;s answer</source>
        <extracomment>Accessible name of the icon that shows whether the first team accepted</extracomment>
        <translation>Respuesta del primer equipo</translation>
    </message>
    <message>
        <source>First team</source>
        <translation>Primer equipo</translation>
    </message>
    <message>
        <source>versus</source>
        <extracomment>Between the names of the two teams</extracomment>
        <translation>contra</translation>
    </message>
    <message>
        <source>Second team&apos;s answer</source>
        <extracomment>Accessible name of the icon that shows whether the second team accepted</extracomment>
        <translation>Respuesta del segundo equipo</translation>
    </message>
    <message>
        <source>Second team</source>
        <translation>Segundo equipo</translation>
    </message>
    <message>
        <source>Match status</source>
        <extracomment>Accessible description of the countdown or the final message</extracomment>
        <translation>Estado de la partida</translation>
    </message>
    <message>
        <source>Reject</source>
        <translation>Rechazar</translation>
    </message>
    <message>
        <source>Reject the match</source>
        <translation>Rechazar la partida</translation>
    </message>
    <message>
        <source>Accept</source>
        <translation>Aceptar</translation>
    </message>
    <message>
        <source>Accept the match</source>
        <translation>Aceptar la partida</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Cerrar</translation>
    </message>
    <message>
        <source>Close the window</source>
        <translation>Cerrar la ventana</translation>
    </message>
    <message numerus="yes">
        <source>%n seconds remaining for both teams to accept</source>
        <extracomment>The countdown of the match window, refreshed every second.</extracomment>
        <translation>
            <numerusform>Queda %n segundo para que ambos equipos acepten</numerusform>
            <numerusform>Quedan %n segundos para que ambos equipos acepten</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 seconds remaining for both teams to accept</source>
        <extracomment>The countdown of the match window, for a number of seconds that the server sent with a fraction (%1 is &quot;28.5&quot;, for example).</extracomment>
        <translation>Quedan %1 segundos para que ambos equipos acepten</translation>
    </message>
    <message>
        <source>A match has been proposed at: %1</source>
        <extracomment>%1 is the table&apos;s name as the server sends it.</extracomment>
        <translation>Partida propuesta en la mesa: %1</translation>
    </message>
    <message>
        <source>Sorry, the match was not accepted by both teams.</source>
        <translation>Lo sentimos, la partida no ha sido aceptada por ambos equipos.</translation>
    </message>
    <message>
        <source>Your match is confirmed! Meet at the table now!</source>
        <translation>¡Su partida está confirmada! ¡Acuda ya a la mesa!</translation>
    </message>
</context>
<context>
    <name>QRBMatchRequestController</name>
    <message>
        <source>Request a Match</source>
        <translation>Pedir una partida</translation>
    </message>
    <message>
        <source>Players:</source>
        <translation>Jugadores:</translation>
    </message>
    <message>
        <source>Player names</source>
        <translation>Nombres de los jugadores</translation>
    </message>
    <message>
        <source>Number of players:</source>
        <translation>Número de jugadores:</translation>
    </message>
    <message>
        <source>One player</source>
        <translation>Un jugador</translation>
    </message>
    <message>
        <source>Two players</source>
        <translation>Dos jugadores</translation>
    </message>
    <message>
        <source>Match type:</source>
        <translation>Tipo de partida:</translation>
    </message>
    <message>
        <source>Singles</source>
        <extracomment>Match type: one player against one</extracomment>
        <translation>Individual</translation>
    </message>
    <message>
        <source>Doubles</source>
        <extracomment>Match type: two players against two</extracomment>
        <translation>Dobles</translation>
    </message>
    <message>
        <source>Keep the request for:</source>
        <extracomment>Followed by a field with a number of minutes</extracomment>
        <translation>Solicitud válida durante:</translation>
    </message>
    <message>
        <source>Minutes the request stays alive</source>
        <translation>Minutos que la solicitud sigue activa</translation>
    </message>
    <message>
        <source>minutes (1 to 540)</source>
        <extracomment>After the field with the number of minutes that the request stays alive</extracomment>
        <translation>minutos (1 a 540)</translation>
    </message>
    <message>
        <source>Message</source>
        <extracomment>Accessible description of the line that shows why a request cannot be sent</extracomment>
        <translation>Mensaje de error</translation>
    </message>
    <message>
        <source>Request Match</source>
        <extracomment>Button that sends the match request</extracomment>
        <translation>Enviar solicitud</translation>
    </message>
    <message>
        <source>Request the match</source>
        <translation>Solicitar la partida</translation>
    </message>
    <message>
        <source>Jack &amp; Jill (Required)</source>
        <extracomment>Placeholder of the empty names field: example names of two players, and that the field must be filled in.</extracomment>
        <translation>Juan &amp; Ana (obligatorio)</translation>
    </message>
    <message>
        <source>Player names are required</source>
        <translation>Los nombres de los jugadores son obligatorios</translation>
    </message>
    <message>
        <source>Request time to live should be between 1 and 540</source>
        <extracomment>The number of minutes that the request stays alive is out of range.</extracomment>
        <translation>La validez de la solicitud debe estar entre 1 y 540 minutos</translation>
    </message>
    <message>
        <source>There was a problem creating the match. Please try again later</source>
        <translation>Hubo un problema al crear la partida. Inténtelo de nuevo más tarde</translation>
    </message>
</context>
<context>
    <name>QRBNotifier</name>
    <message>
        <source>Show</source>
        <extracomment>Notification action that brings the match window forward; some desktops show it as a button.</extracomment>
        <translation>Mostrar</translation>
    </message>
</context>
<context>
    <name>QRBPreferencesController</name>
    <message>
        <source>QRB Preferences</source>
        <translation>Preferencias de QRB</translation>
    </message>
    <message>
        <source>Match-making server address:</source>
        <translation>Dirección del servidor de emparejamiento:</translation>
    </message>
    <message>
        <source>Server address</source>
        <translation>Dirección del servidor</translation>
    </message>
    <message>
        <source>Server check result</source>
        <extracomment>Accessible name of the check mark or cross next to the address</extracomment>
        <translation>Resultado de la comprobación del servidor</translation>
    </message>
    <message>
        <source>A check mark shows that the server answers.</source>
        <translation>Una marca de verificación indica que el servidor responde.</translation>
    </message>
    <message>
        <source>Enter an address that starts with http:// or https://</source>
        <extracomment>Tooltip of the cross next to the server address.</extracomment>
        <translation>Introduzca una dirección que empiece por http:// o https://</translation>
    </message>
    <message>
        <source>The server answered with HTTP status %1</source>
        <extracomment>Tooltip of the cross next to the server address; %1 is a number such as 404.</extracomment>
        <translation>El servidor respondió con el estado HTTP %1</translation>
    </message>
    <message>
        <source>The server&apos;s answer is not a JSON object</source>
        <extracomment>Tooltip of the cross next to the server address.</extracomment>
        <translation>La respuesta del servidor no es un objeto JSON</translation>
    </message>
    <message>
        <source>Start QRB at login</source>
        <translation>Iniciar QRB al iniciar sesión</translation>
    </message>
    <message>
        <source>Play a sound when a match is proposed</source>
        <translation>Reproducir un sonido cuando se proponga una partida</translation>
    </message>
    <message>
        <source>Tell me when someone is waiting</source>
        <translation>Avisarme cuando alguien espere</translation>
    </message>
</context>
<context>
    <name>QRBRestClient</name>
    <message>
        <source>No server address is set</source>
        <translation>No se ha establecido ninguna dirección de servidor</translation>
    </message>
    <message>
        <source>The server address is no usable URL</source>
        <translation>La dirección del servidor no es una URL válida</translation>
    </message>
</context>
<context>
    <name>QRBTrayState</name>
    <message>
        <source>Preferences</source>
        <extracomment>Tray menu item that opens the preferences window.</extracomment>
        <translation>Preferencias</translation>
    </message>
    <message>
        <source>Request a Match!</source>
        <extracomment>Tray menu item that opens the window to request a match.</extracomment>
        <translation>¡Pedir una partida!</translation>
    </message>
    <message>
        <source>Awaiting match...</source>
        <extracomment>Tray menu item, disabled, while a match request waits for a match.</extracomment>
        <translation>Esperando una partida…</translation>
    </message>
    <message numerus="yes">
        <source>Request alive for ~%n more min(s)</source>
        <extracomment>Tray menu line under &quot;Awaiting match...&quot;: roughly (~) how many minutes the request still waits on the server.</extracomment>
        <translation>
            <numerusform>Solicitud activa ~%n minuto más</numerusform>
            <numerusform>Solicitud activa ~%n minutos más</numerusform>
        </translation>
    </message>
    <message>
        <source>Quit</source>
        <extracomment>Tray menu item that ends QRB.</extracomment>
        <translation>Salir</translation>
    </message>
    <message>
        <source>%1: free</source>
        <extracomment>Tray menu line: a table (%1) that nobody plays at.</extracomment>
        <translation>%1: libre</translation>
    </message>
    <message>
        <source>%1: match proposed, answers due by %2</source>
        <extracomment>Tray menu line: a match was proposed at the table %1, and waits for its players&apos; answers until the time %2.</extracomment>
        <translation>%1: partida propuesta, respuestas hasta las %2</translation>
    </message>
    <message>
        <source>%1: match proposed</source>
        <extracomment>Tray menu line: a match was proposed at the table %1.</extracomment>
        <translation>%1: partida propuesta</translation>
    </message>
    <message>
        <source>%1: playing until %2</source>
        <extracomment>Tray menu line: the table %1 is played at until the time %2.</extracomment>
        <translation>%1: ocupada hasta las %2</translation>
    </message>
    <message>
        <source>%1: playing</source>
        <extracomment>Tray menu line: the table %1 is played at.</extracomment>
        <translation>%1: ocupada</translation>
    </message>
    <message>
        <source>singles</source>
        <translation>individual</translation>
    </message>
    <message>
        <source>doubles</source>
        <translation>dobles</translation>
    </message>
    <message numerus="yes">
        <source>%1, %2 (yours): waiting %n min</source>
        <extracomment>Tray menu line: the user&apos;s own waiting request: its names (%1), its match type (%2) and how many minutes it has waited.</extracomment>
        <translation>
            <numerusform>%1, %2 (la suya): lleva %n minuto esperando</numerusform>
            <numerusform>%1, %2 (la suya): lleva %n minutos esperando</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1, %2: waiting %n min</source>
        <extracomment>Tray menu line: a request that waits for a partner: its names (%1), its match type (%2) and how many minutes it has waited. Choosing it opens the request window.</extracomment>
        <translation>
            <numerusform>%1, %2: lleva %n minuto esperando</numerusform>
            <numerusform>%1, %2: lleva %n minutos esperando</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n table(s) free</source>
        <extracomment>Tooltip line of the tray item: how many tables are free, and how many requests wait.</extracomment>
        <translation>
            <numerusform>%n mesa libre</numerusform>
            <numerusform>%n mesas libres</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n request(s) waiting</source>
        <translation>
            <numerusform>%n solicitud en espera</numerusform>
            <numerusform>%n solicitudes en espera</numerusform>
        </translation>
    </message>
</context>
</TS>
