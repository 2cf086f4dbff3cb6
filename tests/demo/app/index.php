<?php
// A small shop page: a few user functions, a slow one, a notice and a caught exception,
// its catalog in SQLite through PDO, and stock levels from the shop's stock service (the
// page stock.php, served at STOCK_SERVICE) over HTTP with curl.
function catalog_db(): PDO
{
    $db = new PDO('sqlite::memory:');
    $db->exec('CREATE TABLE products (id INTEGER PRIMARY KEY, name TEXT, price REAL)');
    $insert = $db->prepare('INSERT INTO products (name, price) VALUES (?, ?)');
    foreach ([['Tea', 4.5], ['Mug', 9.0], ['Spoon', 1.2]] as $row) {
        $insert->execute($row);
    }
    return $db;
}

class Catalog
{
    public function products(PDO $db): array
    {
        usleep(12000);
        return $db->query('SELECT id, name, price FROM products ORDER BY id')->fetchAll(PDO::FETCH_ASSOC);
    }
}

function stock_levels(array $ids): array
{
    $service = getenv('STOCK_SERVICE') ?: 'http://' . $_SERVER['HTTP_HOST'];
    $ch = curl_init($service . '/stock.php?ids=' . implode(',', $ids));
    curl_setopt_array($ch, [
        CURLOPT_RETURNTRANSFER => true,
        CURLOPT_HTTPHEADER => ['Accept: application/json'],
        CURLOPT_TIMEOUT => 30,  // generous: the tests also run the shop under memcheck
    ]);
    $body = curl_exec($ch);
    curl_close($ch);
    return json_decode((string) $body, true) ?: [];
}

function render(array $products, array $stock): string
{
    $html = '';
    foreach ($products as $p) {
        $left = $stock['stock'][$p['id']] ?? '?';
        $html .= "<li>{$p['name']}: {$p['price']} ({$left} left)</li>";
    }
    return $html;
}

function load_prices(): void
{
    try {
        throw new RuntimeException('price service unavailable');
    } catch (RuntimeException $e) {
        trigger_error('prices fall back to defaults', E_USER_NOTICE);
    }
}

load_prices();
$products = (new Catalog())->products(catalog_db());
$stock = stock_levels(array_column($products, 'id'));
$list = render($products, $stock);
if (function_exists('wyr_custom_params')) {
    wyr_custom_params('plan', 'gold');
    wyr_app_param_increment('orders');
}
// Declared, so the browser snippet is put in: the engine's default type is not yet among
// the headers while the page is written.
header('Content-Type: text/html; charset=utf-8');
?>
<html><head><title>Shop</title></head><body><ul><?= $list ?></ul>
<!-- trace headers the stock service received: <?= json_encode($stock['trace_headers'] ?? null) ?> -->
</body></html>
