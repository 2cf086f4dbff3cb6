<?php
// A small shop page: a few user functions, a slow one, a notice and a caught exception.
class Catalog
{
    public function products(): array
    {
        usleep(12000);
        return array_map(fn ($i) => ['id' => $i, 'name' => "Item $i"], range(1, 3));
    }
}

function render(array $products): string
{
    $html = '';
    foreach ($products as $p) {
        $html .= "<li>{$p['name']}</li>";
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
$list = render((new Catalog())->products());
if (function_exists('wyr_custom_params')) {
    wyr_custom_params('plan', 'gold');
    wyr_app_param_increment('orders');
}
?>
<html><head><title>Shop</title></head><body><ul><?= $list ?></ul></body></html>
