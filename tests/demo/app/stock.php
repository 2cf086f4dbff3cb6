<?php
// The shop's stock service, called by the shop page: stock levels as JSON, and the trace
// headers this request arrived with, so the demo can show them.
$db = new PDO('sqlite::memory:');
$db->exec('CREATE TABLE stock (product_id INTEGER PRIMARY KEY, level INTEGER)');
$db->exec('INSERT INTO stock VALUES (1, 12), (2, 0), (3, 40)');
$ids = array_map('intval', explode(',', $_GET['ids'] ?? ''));
$query = $db->prepare('SELECT product_id, level FROM stock WHERE product_id = ?');
$stock = [];
foreach ($ids as $id) {
    $query->execute([$id]);
    $stock[$id] = (int) $query->fetchColumn(1);
}
$received = [];
foreach (['HTTP_TRACEPARENT' => 'traceparent', 'HTTP_X_ORVEKT_ID' => 'X-Orvekt-Id',
          'HTTP_X_ORVEKT_ORIGIN' => 'X-Orvekt-Origin'] as $var => $name) {
    if (isset($_SERVER[$var])) {
        $received[$name] = $_SERVER[$var];
    }
}
header('Content-Type: application/json');
header('X-Stock-Service: demo');
echo json_encode(['stock' => $stock, 'trace_headers' => $received]);
