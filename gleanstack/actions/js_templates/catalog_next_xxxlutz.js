// Clicks XXXLutz's show-more button, which appends the next page of tiles.
(function () {
  const more = document.querySelector('a[data-purpose="listing.loadMore.next.button"]');
  if (more) {
    more.scrollIntoView({behavior: 'instant', block: 'center'});
    more.click();
    return {success: true};
  }
  return {success: false};
})()
