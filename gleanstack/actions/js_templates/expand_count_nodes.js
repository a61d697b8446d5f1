// Counts the elements that list items are usually made of (each element once).
document.querySelectorAll('a, [data-item], [data-sku], article, li, section, .item, [class*="feed"], [class*="note"], [class*="aweme"]').length
