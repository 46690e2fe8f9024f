<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>QRBHttpExchange</name>
    <message>
        <source>The answer is too large</source>
        <translation>Die Antwort ist zu groß</translation>
    </message>
    <message>
        <source>The answer&apos;s header is too large</source>
        <translation>Der Header der Antwort ist zu groß</translation>
    </message>
    <message>
        <source>The server closed the connection before the answer was complete</source>
        <translation>Der Server hat die Verbindung geschlossen, bevor die Antwort vollständig war</translation>
    </message>
    <message>
        <source>The server stopped answering</source>
        <translation>Der Server antwortet nicht mehr</translation>
    </message>
    <message>
        <source>The server took too long to answer</source>
        <translation>Der Server hat zu lange für die Antwort gebraucht</translation>
    </message>
    <message>
        <source>The server&apos;s answer is not HTTP</source>
        <translation>Die Antwort des Servers ist kein HTTP</translation>
    </message>
</context>
<context>
    <name>QRBLobbyAnnouncer</name>
    <message>
        <source>Someone is waiting for a match</source>
        <extracomment>Summary of the desktop notification when another player&apos;s request starts to wait.</extracomment>
        <translation>Jemand wartet auf ein Spiel</translation>
    </message>
    <message>
        <source>%1, %2</source>
        <extracomment>Body of that notification: the names (%1) and the match type (%2) of the request.</extracomment>
        <translation>%1, %2</translation>
    </message>
    <message>
        <source>singles</source>
        <translation>Einzel</translation>
    </message>
    <message>
        <source>doubles</source>
        <translation>Doppel</translation>
    </message>
</context>
<context>
    <name>QRBMatchAnnouncer</name>
    <message>
        <source>A match has been proposed at: %1</source>
        <extracomment>Summary of the desktop notification; %1 is the table&apos;s name as the server sends it.</extracomment>
        <translation>Spielvorschlag am Tisch: %1</translation>
    </message>
    <message>
        <source>%1 vs %2</source>
        <extracomment>Body of the desktop notification: the two teams&apos; names.</extracomment>
        <translation>%1 gegen %2</translation>
    </message>
</context>
<context>
    <name>QRBMatchFoundController</name>
    <message>
        <source>Match Found</source>
        <translation>Spiel gefunden</translation>
    </message>
    <message>
        <source>Table</source>
        <extracomment>Accessible description of the line that says at which game table the match is</extracomment>
        <translation>Tisch</translation>
    </message>
    <message>
        <source>First team&apos;s answer</source>
        <extracomment>Accessible name of the icon that shows whether the first team accepted</extracomment>
        <translation>Antwort des ersten Teams</translation>
    </message>
    <message>
        <source>First team</source>
        <translation>Erstes Team</translation>
    </message>
    <message>
        <source>versus</source>
        <extracomment>Between the names of the two teams</extracomment>
        <translation>gegen</translation>
    </message>
    <message>
        <source>Second team&apos;s answer</source>
        <extracomment>Accessible name of the icon that shows whether the second team accepted</extracomment>
        <translation>Antwort des zweiten Teams</translation>
    </message>
    <message>
        <source>Second team</source>
        <translation>Zweites Team</translation>
    </message>
    <message>
        <source>Match status</source>
        <extracomment>Accessible description of the countdown or the final message</extracomment>
        <translation>Spielstatus</translation>
    </message>
    <message>
        <source>Reject</source>
        <translation>Ablehnen</translation>
    </message>
    <message>
        <source>Reject the match</source>
        <translation>Spiel ablehnen</translation>
    </message>
    <message>
        <source>Accept</source>
        <translation>Annehmen</translation>
    </message>
    <message>
        <source>Accept the match</source>
        <translation>Spiel annehmen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Close the window</source>
        <translation>Fenster schließen</translation>
    </message>
    <message numerus="yes">
        <source>%n seconds remaining for both teams to accept</source>
        <extracomment>The countdown of the match window, refreshed every second.</extracomment>
        <translation>
            <numerusform>Beide Teams haben noch %n Sekunde zum Annehmen</numerusform>
            <numerusform>Beide Teams haben noch %n Sekunden zum Annehmen</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 seconds remaining for both teams to accept</source>
        <extracomment>The countdown of the match window, for a number of seconds that the server sent with a fraction (%1 is &quot;28.5&quot;, for example).</extracomment>
        <translation>Beide Teams haben noch %1 Sekunden zum Annehmen</translation>
    </message>
    <message>
        <source>A match has been proposed at: %1</source>
        <extracomment>%1 is the table&apos;s name as the server sends it.</extracomment>
        <translation>Spielvorschlag am Tisch: %1</translation>
    </message>
    <message>
        <source>Sorry, the match was not accepted by both teams.</source>
        <translation>Leider haben nicht beide Teams das Spiel angenommen.</translation>
    </message>
    <message>
        <source>Your match is confirmed! Meet at the table now!</source>
        <translation>Ihr Spiel ist bestätigt! Jetzt ab an den Tisch!</translation>
    </message>
</context>
<context>
    <name>QRBMatchRequestController</name>
    <message>
        <source>Request a Match</source>
        <translation>Spiel anfragen</translation>
    </message>
    <message>
        <source>Players:</source>
        <translation>Spieler:</translation>
    </message>
    <message>
        <source>Player names</source>
        <translation>Spielernamen</translation>
    </message>
    <message>
        <source>Number of players:</source>
        <translation>Anzahl der Spieler:</translation>
    </message>
    <message>
        <source>One player</source>
        <translation>Ein Spieler</translation>
    </message>
    <message>
        <source>Two players</source>
        <translation>Zwei Spieler</translation>
    </message>
    <message>
        <source>Match type:</source>
        <translation>Spielart:</translation>
    </message>
    <message>
        <source>Singles</source>
        <extracomment>Match type: one player against one</extracomment>
        <translation>Einzel</translation>
    </message>
    <message>
        <source>Doubles</source>
        <extracomment>Match type: two players against two</extracomment>
        <translation>Doppel</translation>
    </message>
    <message>
        <source>Keep the request for:</source>
        <extracomment>Followed by a field with a number of minutes</extracomment>
        <translation>Anfrage gültig für:</translation>
    </message>
    <message>
        <source>Minutes the request stays alive</source>
        <translation>Minuten, die die Anfrage gültig bleibt</translation>
    </message>
    <message>
        <source>minutes (1 to 540)</source>
        <extracomment>After the field with the number of minutes that the request stays alive</extracomment>
        <translation>Minuten (1 bis 540)</translation>
    </message>
    <message>
        <source>Message</source>
        <extracomment>Accessible description of the line that shows why a request cannot be sent</extracomment>
        <translation>Fehlermeldung</translation>
    </message>
    <message>
        <source>Request Match</source>
        <extracomment>Button that sends the match request</extracomment>
        <translation>Anfrage senden</translation>
    </message>
    <message>
        <source>Request the match</source>
        <translation>Spiel anfragen</translation>
    </message>
    <message>
        <source>Jack &amp; Jill (Required)</source>
        <extracomment>Placeholder of the empty names field: example names of two players, and that the field must be filled in.</extracomment>
        <translation>Max &amp; Moritz (Pflichtfeld)</translation>
    </message>
    <message>
        <source>Player names are required</source>
        <translation>Spielernamen sind erforderlich</translation>
    </message>
    <message>
        <source>Request time to live should be between 1 and 540</source>
        <extracomment>The number of minutes that the request stays alive is out of range.</extracomment>
        <translation>Die Anfrage muss zwischen 1 und 540 Minuten gültig sein</translation>
    </message>
    <message>
        <source>There was a problem creating the match. Please try again later</source>
        <translation>Beim Anlegen des Spiels ist ein Problem aufgetreten. Bitte versuchen Sie es später erneut</translation>
    </message>
</context>
<context>
    <name>QRBNotifier</name>
    <message>
        <source>Show</source>
        <extracomment>Notification action that brings the match window forward; some desktops show it as a button.</extracomment>
        <translation>Anzeigen</translation>
    </message>
</context>
<context>
    <name>QRBPreferencesController</name>
    <message>
        <source>QRB Preferences</source>
        <translation>QRB-Einstellungen</translation>
    </message>
    <message>
        <source>Match-making server address:</source>
        <translation>Adresse des Matchmaking-Servers:</translation>
    </message>
    <message>
        <source>Server address</source>
        <translation>Serveradresse</translation>
    </message>
    <message>
        <source>Server check result</source>
        <extracomment>Accessible name of the check mark or cross next to the address</extracomment>
        <translation>Ergebnis der Serverprüfung</translation>
    </message>
    <message>
        <source>A check mark shows that the server answers.</source>
        <translation>Ein Häkchen zeigt, dass der Server antwortet.</translation>
    </message>
    <message>
        <source>Enter an address that starts with http:// or https://</source>
        <extracomment>Tooltip of the cross next to the server address.</extracomment>
        <translation>Geben Sie eine Adresse ein, die mit http:// oder https:// beginnt</translation>
    </message>
    <message>
        <source>The server answered with HTTP status %1</source>
        <extracomment>Tooltip of the cross next to the server address; %1 is a number such as 404.</extracomment>
        <translation>Der Server antwortete mit HTTP-Status %1</translation>
    </message>
    <message>
        <source>The server&apos;s answer is not a JSON object</source>
        <extracomment>Tooltip of the cross next to the server address.</extracomment>
        <translation>Die Antwort des Servers ist kein JSON-Objekt</translation>
    </message>
    <message>
        <source>Start QRB at login</source>
        <translation>QRB bei der Anmeldung starten</translation>
    </message>
    <message>
        <source>Play a sound when a match is proposed</source>
        <translation>Einen Ton abspielen, wenn ein Spiel vorgeschlagen wird</translation>
    </message>
    <message>
        <source>Tell me when someone is waiting</source>
        <translation>Mir sagen, wenn jemand wartet</translation>
    </message>
</context>
<context>
    <name>QRBRestClient</name>
    <message>
        <source>No server address is set</source>
        <translation>Es ist keine Serveradresse eingestellt</translation>
    </message>
    <message>
        <source>The server address is no usable URL</source>
        <translation>Die Serveradresse ist keine verwendbare URL</translation>
    </message>
</context>
<context>
    <name>QRBTrayState</name>
    <message>
        <source>Preferences</source>
        <extracomment>Tray menu item that opens the preferences window.</extracomment>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>Request a Match!</source>
        <extracomment>Tray menu item that opens the window to request a match.</extracomment>
        <translation>Spiel anfragen!</translation>
    </message>
    <message>
        <source>Awaiting match...</source>
        <extracomment>Tray menu item, disabled, while a match request waits for a match.</extracomment>
        <translation>Warte auf ein Spiel …</translation>
    </message>
    <message numerus="yes">
        <source>Request alive for ~%n more min(s)</source>
        <extracomment>Tray menu line under &quot;Awaiting match...&quot;: roughly (~) how many minutes the request still waits on the server.</extracomment>
        <translation>
            <numerusform>Anfrage gilt noch ~%n Minute</numerusform>
            <numerusform>Anfrage gilt noch ~%n Minuten</numerusform>
        </translation>
    </message>
    <message>
        <source>Quit</source>
        <extracomment>Tray menu item that ends QRB.</extracomment>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>%1: free</source>
        <extracomment>Tray menu line: a table (%1) that nobody plays at.</extracomment>
        <translation>%1: frei</translation>
    </message>
    <message>
        <source>%1: match proposed, answers due by %2</source>
        <extracomment>Tray menu line: a match was proposed at the table %1, and waits for its players&apos; answers until the time %2.</extracomment>
        <translation>%1: Spiel vorgeschlagen, Antworten bis %2</translation>
    </message>
    <message>
        <source>%1: match proposed</source>
        <extracomment>Tray menu line: a match was proposed at the table %1.</extracomment>
        <translation>%1: Spiel vorgeschlagen</translation>
    </message>
    <message>
        <source>%1: playing until %2</source>
        <extracomment>Tray menu line: the table %1 is played at until the time %2.</extracomment>
        <translation>%1: besetzt bis %2</translation>
    </message>
    <message>
        <source>%1: playing</source>
        <extracomment>Tray menu line: the table %1 is played at.</extracomment>
        <translation>%1: besetzt</translation>
    </message>
    <message>
        <source>singles</source>
        <translation>Einzel</translation>
    </message>
    <message>
        <source>doubles</source>
        <translation>Doppel</translation>
    </message>
    <message numerus="yes">
        <source>%1, %2 (yours): waiting %n min</source>
        <extracomment>Tray menu line: the user&apos;s own waiting request: its names (%1), its match type (%2) and how many minutes it has waited.</extracomment>
        <translation>
            <numerusform>%1, %2 (Ihre): wartet seit %n Minute</numerusform>
            <numerusform>%1, %2 (Ihre): wartet seit %n Minuten</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1, %2: waiting %n min</source>
        <extracomment>Tray menu line: a request that waits for a partner: its names (%1), its match type (%2) and how many minutes it has waited. Choosing it opens the request window.</extracomment>
        <translation>
            <numerusform>%1, %2: wartet seit %n Minute</numerusform>
            <numerusform>%1, %2: wartet seit %n Minuten</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n table(s) free</source>
        <extracomment>Tooltip line of the tray item: how many tables are free, and how many requests wait.</extracomment>
        <translation>
            <numerusform>%n Tisch frei</numerusform>
            <numerusform>%n Tische frei</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n request(s) waiting</source>
        <translation>
            <numerusform>%n Anfrage wartet</numerusform>
            <numerusform>%n Anfragen warten</numerusform>
        </translation>
    </message>
</context>
</TS>
