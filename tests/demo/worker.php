<?php
// A background job: named after its script when wyr.capture_clirequest is on.
function process_batch(int $n): int
{
    usleep(15000);
    return $n * 2;
}

$total = 0;
foreach ([1, 2, 3] as $n) {
    $total += process_batch($n);
}
echo "processed $total\n";
