<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr">
<context>
    <name>QRBHttpExchange</name>
    <message>
        <source>The answer is too large</source>
        <translation>La réponse est trop volumineuse</translation>
    </message>
    <message>
        <source>The answer&apos;s header is too large</source>
        <translation>L’en-tête de la réponse est trop grand</translation>
    </message>
    <message>
        <source>The server closed the connection before the answer was complete</source>
        <translation>Le serveur a fermé la connexion avant la fin de la réponse</translation>
    </message>
    <message>
        <source>The server stopped answering</source>
        <translation>Le serveur ne répond plus</translation>
    </message>
    <message>
        <source>The server took too long to answer</source>
        <translation>Le serveur a mis trop de temps à répondre</translation>
    </message>
    <message>
        <source>The server&apos;s answer is not HTTP</source>
        <translation>La réponse du serveur n’est pas du HTTP</translation>
    </message>
</context>
<context>
    <name>QRBLobbyAnnouncer</name>
    <message>
        <source>Someone is waiting for a match</source>
        <extracomment>Summary of the desktop notification when another player&apos;s request starts to wait.</extracomment>
        <translation>Quelqu’un attend un match</translation>
    </message>
    <message>
        <source>%1, %2</source>
        <extracomment>Body of that notification: the names (%1) and the match type (%2) of the request.</extracomment>
        <translation>%1, %2</translation>
    </message>
    <message>
        <source>singles</source>
        <translation>simple</translation>
    </message>
    <message>
        <source>doubles</source>
        <translation>double</translation>
    </message>
</context>
<context>
    <name>QRBMatchAnnouncer</name>
    <message>
        <source>A match has been proposed at: %1</source>
        <extracomment>Summary of the desktop notification; %1 is the table&apos;s name as the server sends it.</extracomment>
        <translation>Partie proposée à la table&#xa0;: %1</translation>
    </message>
    <message>
        <source>%1 vs %2</source>
        <extracomment>Body of the desktop notification: the two teams&apos; names.</extracomment>
        <translation>%1 contre %2</translation>
    </message>
</context>
<context>
    <name>QRBMatchFoundController</name>
    <message>
        <source>Match Found</source>
        <translation>Partie trouvée</translation>
    </message>
    <message>
        <source>Table</source>
        <extracomment>Accessible description of the line that says at which game table the match is</extracomment>
        <translation>Table de jeu</translation>
    </message>
    <message>
        <source>First team&apos;s answer</source>
        <extracomment>Accessible name of the icon that shows whether the first team accepted</extracomment>
        <translation>Réponse de la première équipe</translation>
    </message>
    <message>
        <source>First team</source>
        <translation>Première équipe</translation>
    </message>
    <message>
        <source>versus</source>
        <extracomment>Between the names of the two teams</extracomment>
        <translation>contre</translation>
    </message>
    <message>
        <source>Second team&apos;s answer</source>
        <extracomment>Accessible name of the icon that shows whether the second team accepted</extracomment>
        <translation>Réponse de la seconde équipe</translation>
    </message>
    <message>
        <source>Second team</source>
        <translation>Seconde équipe</translation>
    </message>
    <message>
        <source>Match status</source>
        <extracomment>Accessible description of the countdown or the final message</extracomment>
        <translation>État de la partie</translation>
    </message>
    <message>
        <source>Reject</source>
        <translation>Refuser</translation>
    </message>
    <message>
        <source>Reject the match</source>
        <translation>Refuser la partie</translation>
    </message>
    <message>
        <source>Accept</source>
        <translation>Accepter</translation>
    </message>
    <message>
        <source>Accept the match</source>
        <translation>Accepter la partie</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Fermer</translation>
    </message>
    <message>
        <source>Close the window</source>
        <translation>Fermer la fenêtre</translation>
    </message>
    <message numerus="yes">
        <source>%n seconds remaining for both teams to accept</source>
        <extracomment>The countdown of the match window, refreshed every second.</extracomment>
        <translation>
            <numerusform>Il reste %n seconde aux deux équipes pour accepter</numerusform>
            <numerusform>Il reste %n secondes aux deux équipes pour accepter</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 seconds remaining for both teams to accept</source>
        <extracomment>The countdown of the match window, for a number of seconds that the server sent with a fraction (%1 is &quot;28.5&quot;, for example).</extracomment>
        <translation>Il reste %1 secondes aux deux équipes pour accepter</translation>
    </message>
    <message>
        <source>A match has been proposed at: %1</source>
        <extracomment>%1 is the table&apos;s name as the server sends it.</extracomment>
        <translation>Partie proposée à la table&#xa0;: %1</translation>
    </message>
    <message>
        <source>Sorry, the match was not accepted by both teams.</source>
        <translation>Désolé, la partie n’a pas été acceptée par les deux équipes.</translation>
    </message>
    <message>
        <source>Your match is confirmed! Meet at the table now!</source>
        <translation>Votre partie est confirmée&#x202f;! Rendez-vous à la table maintenant&#x202f;!</translation>
    </message>
</context>
<context>
    <name>QRBMatchRequestController</name>
    <message>
        <source>Request a Match</source>
        <translation>Demander une partie</translation>
    </message>
    <message>
        <source>Players:</source>
        <translation>Joueurs&#xa0;:</translation>
    </message>
    <message>
        <source>Player names</source>
        <translation>Noms des joueurs</translation>
    </message>
    <message>
        <source>Number of players:</source>
        <translation>Nombre de joueurs&#xa0;:</translation>
    </message>
    <message>
        <source>One player</source>
        <translation>Un joueur</translation>
    </message>
    <message>
        <source>Two players</source>
        <translation>Deux joueurs</translation>
    </message>
    <message>
        <source>Match type:</source>
        <translation>Type de partie&#xa0;:</translation>
    </message>
    <message>
        <source>Singles</source>
        <extracomment>Match type: one player against one</extracomment>
        <translation>Simple</translation>
    </message>
    <message>
        <source>Doubles</source>
        <extracomment>Match type: two players against two</extracomment>
        <translation>Double</translation>
    </message>
    <message>
        <source>Keep the request for:</source>
        <extracomment>Followed by a field with a number of minutes</extracomment>
        <translation>Demande valable pendant&#xa0;:</translation>
    </message>
    <message>
        <source>Minutes the request stays alive</source>
        <translation>Durée de validité de la demande en minutes</translation>
    </message>
    <message>
        <source>minutes (1 to 540)</source>
        <extracomment>After the field with the number of minutes that the request stays alive</extracomment>
        <translation>minutes (1 à 540)</translation>
    </message>
    <message>
        <source>Message</source>
        <extracomment>Accessible description of the line that shows why a request cannot be sent</extracomment>
        <translation>Message d’erreur</translation>
    </message>
    <message>
        <source>Request Match</source>
        <extracomment>Button that sends the match request</extracomment>
        <translation>Envoyer la demande</translation>
    </message>
    <message>
        <source>Request the match</source>
        <translation>Demander la partie</translation>
    </message>
    <message>
        <source>Jack &amp; Jill (Required)</source>
        <extracomment>Placeholder of the empty names field: example names of two players, and that the field must be filled in.</extracomment>
        <translation>Pierre &amp; Marie (obligatoire)</translation>
    </message>
    <message>
        <source>Player names are required</source>
        <translation>Les noms des joueurs sont obligatoires</translation>
    </message>
    <message>
        <source>Request time to live should be between 1 and 540</source>
        <extracomment>The number of minutes that the request stays alive is out of range.</extracomment>
        <translation>La durée de validité de la demande doit être comprise entre 1 et 540 minutes</translation>
    </message>
    <message>
        <source>There was a problem creating the match. Please try again later</source>
        <translation>Un problème est survenu lors de la création de la partie. Veuillez réessayer plus tard</translation>
    </message>
</context>
<context>
    <name>QRBNotifier</name>
    <message>
        <source>Show</source>
        <extracomment>Notification action that brings the match window forward; some desktops show it as a button.</extracomment>
        <translation>Afficher</translation>
    </message>
</context>
<context>
    <name>QRBPreferencesController</name>
    <message>
        <source>QRB Preferences</source>
        <translation>Préférences de QRB</translation>
    </message>
    <message>
        <source>Match-making server address:</source>
        <translation>Adresse du serveur de matchmaking&#xa0;:</translation>
    </message>
    <message>
        <source>Server address</source>
        <translation>Adresse du serveur</translation>
    </message>
    <message>
        <source>Server check result</source>
        <extracomment>Accessible name of the check mark or cross next to the address</extracomment>
        <translation>Résultat de la vérification du serveur</translation>
    </message>
    <message>
        <source>A check mark shows that the server answers.</source>
        <translation>Une coche indique que le serveur répond.</translation>
    </message>
    <message>
        <source>Enter an address that starts with http:// or https://</source>
        <extracomment>Tooltip of the cross next to the server address.</extracomment>
        <translation>Saisissez une adresse commençant par http:// ou https://</translation>
    </message>
    <message>
        <source>The server answered with HTTP status %1</source>
        <extracomment>Tooltip of the cross next to the server address; %1 is a number such as 404.</extracomment>
        <translation>Le serveur a répondu avec le statut HTTP %1</translation>
    </message>
    <message>
        <source>The server&apos;s answer is not a JSON object</source>
        <extracomment>Tooltip of the cross next to the server address.</extracomment>
        <translation>La réponse du serveur n’est pas un objet JSON</translation>
    </message>
    <message>
        <source>Start QRB at login</source>
        <translation>Lancer QRB à l’ouverture de session</translation>
    </message>
    <message>
        <source>Play a sound when a match is proposed</source>
        <translation>Jouer un son quand une partie est proposée</translation>
    </message>
    <message>
        <source>Tell me when someone is waiting</source>
        <translation>Me prévenir quand quelqu’un attend</translation>
    </message>
</context>
<context>
    <name>QRBRestClient</name>
    <message>
        <source>No server address is set</source>
        <translation>Aucune adresse de serveur n’est définie</translation>
    </message>
    <message>
        <source>The server address is no usable URL</source>
        <translation>L’adresse du serveur n’est pas une URL utilisable</translation>
    </message>
</context>
<context>
    <name>QRBTrayState</name>
    <message>
        <source>Preferences</source>
        <extracomment>Tray menu item that opens the preferences window.</extracomment>
        <translation>Préférences</translation>
    </message>
    <message>
        <source>Request a Match!</source>
        <extracomment>Tray menu item that opens the window to request a match.</extracomment>
        <translation>Demander une partie&#x202f;!</translation>
    </message>
    <message>
        <source>Awaiting match...</source>
        <extracomment>Tray menu item, disabled, while a match request waits for a match.</extracomment>
        <translation>En attente d’une partie…</translation>
    </message>
    <message numerus="yes">
        <source>Request alive for ~%n more min(s)</source>
        <extracomment>Tray menu line under &quot;Awaiting match...&quot;: roughly (~) how many minutes the request still waits on the server.</extracomment>
        <translation>
            <numerusform>Demande valable encore ~%n minute</numerusform>
            <numerusform>Demande valable encore ~%n minutes</numerusform>
        </translation>
    </message>
    <message>
        <source>Quit</source>
        <extracomment>Tray menu item that ends QRB.</extracomment>
        <translation>Quitter</translation>
    </message>
    <message>
        <source>%1: free</source>
        <extracomment>Tray menu line: a table (%1) that nobody plays at.</extracomment>
        <translation>%1 : libre</translation>
    </message>
    <message>
        <source>%1: match proposed, answers due by %2</source>
        <extracomment>Tray menu line: a match was proposed at the table %1, and waits for its players&apos; answers until the time %2.</extracomment>
        <translation>%1 : match proposé, réponses avant %2</translation>
    </message>
    <message>
        <source>%1: match proposed</source>
        <extracomment>Tray menu line: a match was proposed at the table %1.</extracomment>
        <translation>%1 : match proposé</translation>
    </message>
    <message>
        <source>%1: playing until %2</source>
        <extracomment>Tray menu line: the table %1 is played at until the time %2.</extracomment>
        <translation>%1 : occupée jusqu’à %2</translation>
    </message>
    <message>
        <source>%1: playing</source>
        <extracomment>Tray menu line: the table %1 is played at.</extracomment>
        <translation>%1 : occupée</translation>
    </message>
    <message>
        <source>singles</source>
        <translation>simple</translation>
    </message>
    <message>
        <source>doubles</source>
        <translation>double</translation>
    </message>
    <message numerus="yes">
        <source>%1, %2 (yours): waiting %n min</source>
        <extracomment>Tray menu line: the user&apos;s own waiting request: its names (%1), its match type (%2) and how many minutes it has waited.</extracomment>
        <translation>
            <numerusform>%1, %2 (la vôtre) : attend depuis %n minute</numerusform>
            <numerusform>%1, %2 (la vôtre) : attend depuis %n minutes</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1, %2: waiting %n min</source>
        <extracomment>Tray menu line: a request that waits for a partner: its names (%1), its match type (%2) and how many minutes it has waited. Choosing it opens the request window.</extracomment>
        <translation>
            <numerusform>%1, %2 : attend depuis %n minute</numerusform>
            <numerusform>%1, %2 : attend depuis %n minutes</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n table(s) free</source>
        <extracomment>Tooltip line of the tray item: how many tables are free, and how many requests wait.</extracomment>
        <translation>
            <numerusform>%n table libre</numerusform>
            <numerusform>%n tables libres</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n request(s) waiting</source>
        <translation>
            <numerusform>%n demande en attente</numerusform>
            <numerusform>%n demandes en attente</numerusform>
        </translation>
    </message>
</context>
</TS>
